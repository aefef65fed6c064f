// The first retrieval of a root: its loads run side by side, once, ahead of the request
// when the server hears of the root first.
#include <future>
#include <thread>

#include "core/diag.hpp"
#include "core/hugeheap.hpp"
#include "core/parallel.hpp"
#include "engine/retrieval.hpp"
#include "engine/retrieval_caches.hpp"
#include "engine/retrieval_internal.hpp"

namespace ostrel::engine {

namespace {

// Runs the first task on the caller's thread and the others on threads of their own (on
// the caller's when none can be had), and waits for all; every thread first advises the
// heap it fills. The first task should be the longest: it starts at once, and what else
// a start costs (making threads, reading the process's mappings for the advice) falls
// on the other threads, for on a busy machine each of those took a millisecond.
// A task that fails leaves its part to the requests.
void run_side_by_side(const std::vector<std::function<void()>>& tasks) {
  auto guarded = [](const std::function<void()>& task, hugeheap::Heaps heaps) {
    hugeheap::advise(heaps);
    try {
      task();
    } catch (const std::exception& err) {
      diagf("preload: %s", err.what());
    } catch (...) {
    }
  };
  auto others = [&] {
    std::vector<std::thread> threads;
    for (size_t i = 2; i < tasks.size(); ++i) {
      try {
        threads.emplace_back(guarded, std::cref(tasks[i]), hugeheap::Heaps::kAll);
      } catch (const std::system_error&) {
        guarded(tasks[i], hugeheap::Heaps::kAll);
      }
    }
    guarded(tasks[1], hugeheap::Heaps::kAll);
    for (std::thread& t : threads) t.join();
  };
  std::thread helper;
  if (tasks.size() > 1) {
    try {
      helper = std::thread(others);
    } catch (const std::system_error&) {
      others();
    }
  }
  if (!tasks.empty()) guarded(tasks.front(), hugeheap::Heaps::kOwn);
  if (helper.joinable()) helper.join();
}

}  // namespace

void Retriever::preload(const std::string& root) {
  auto done = std::make_shared<std::promise<void>>();
  if (preloads_->claim(root, done->get_future().share())) return;
  auto work = [this, root, done] {
    preload_now(root);
    done->set_value();
  };
  if (bg_->start(work) == Background::Start::kStarted) return;
  done->set_value();  // no thread: the first request loads what it needs
}

void Retriever::warm_ledger(const std::string& dir) {
  auto work = [dir] {
    hugeheap::Load load;
    hugeheap::advise();
    try {
      // The views the block's evidence reads share the ledger's parsed state.
      ledger_causal_digest(dir, "why did it break");
      ledger_state_digest(dir, "what is the current state", true);
    } catch (const std::exception& err) {
      diagf("preload of the ledger in %s: %s", dir.c_str(), err.what());
    }
  };
  // Without a thread, the first question that needs the views reads them.
  bg_->start(std::move(work));
}

void Retriever::start_words(const std::vector<DirView>& views) {
  for (const DirView& v : views) {
    std::shared_ptr<const FlatFacts> flat = v.slot.flat;
    std::shared_ptr<const FactsList> facts = v.slot.facts;
    if (!flat || !facts || !flat->words_behind() || flat->words_if_known() ||
        !flat->claim_words()) {
      continue;
    }
    // The facts hold their entries: the texts stay while the thread reads them, even
    // once a reload has replaced the slot.
    auto work = [flat, facts] {
      try {
        flat->words(*facts);
      } catch (const std::exception& err) {
        diagf("words of a list: %s", err.what());
      }
    };
    // Without a thread, the requests go on reading the texts.
    if (bg_->start(std::move(work)) == Background::Start::kStopping) return;
  }
}

void Retriever::await_preload(const std::string& root) {
  std::promise<void> mine;
  if (std::optional<std::shared_future<void>> started =
          preloads_->claim(root, mine.get_future().share())) {
    if (started->valid()) started->wait();
    return;
  }
  preload_now(root);
  mine.set_value();
}

void Retriever::preload_now(const std::string& root) {
  hugeheap::Load load;
  try {
    const std::string reader = reader_ref("", root, "");
    const std::vector<entrylog::Source> sources = entrylog::resolve_sources(root, reader);
    run_side_by_side({
        [&] {
          for (const entrylog::Source& src : sources) {
            const EntriesSlot slot = current_slot(src.scope, src.dir, false);
            // A short list's words overlap the other loads; a long one's follow them.
            if (slot.flat && slot.facts && !slot.flat->words_behind()) {
              slot.flat->words(*slot.facts);
            }
          }
        },
        [&] {
          for (const entrylog::Source& src : sources) {
            const embedbank::EmbedCachePtr cache = embedbank::load_embed_cache(src.dir);
            if (!cache->empty()) row_inv_norms(src.dir, cache);
          }
        },
        [&] {
          // The ledger's views serve only the questions that ask for them, which read
          // them on their own path: they warm beside the requests, not ahead of them.
          if (!root.empty()) warm_ledger(entrylog::project_memory_dir(root));
          load_graph_cached(root, reader);
          merged_assoc(root, reader);
        },
    });
    // Where each entry sits among ids, among the vector rows and among the texts' words:
    // the loads are in now.
    std::string core;
    std::vector<DirView> views = load_views(root, reader, &core, /*with_uses=*/false);
    for (DirView& v : views) {
      if (v.slot.list->empty()) continue;
      const embedbank::EmbedCachePtr cache = embedbank::load_embed_cache(v.dir);
      // Both read the list alone: side by side.
      std::shared_ptr<const IdPlaces> places = v.slot.places;
      std::shared_ptr<const RowPlaces> rows = v.slot.rows;
      parallel::split(2, 2, [&](size_t lo, size_t hi) {
        for (size_t k = lo; k < hi; ++k) {
          if (k == 0 && !places) places = detail::make_places(*v.slot.facts);
          if (k == 1 && detail::fresh_rows(v.slot, cache)) rows = detail::make_rows(v.slot, cache);
        }
      });
      v.slot.places = std::move(places);
      v.slot.rows = std::move(rows);
      keep_in_slot(v);
    }
    start_words(views);
  } catch (const std::exception& err) {
    diagf("preload of %s: %s", root.c_str(), err.what());
  }
}

}  // namespace ostrel::engine
