// Many-pattern substring search for question terms over event texts.
#include <algorithm>
#include <array>
#include <deque>
#include <stdexcept>

#include "ledger/queries.hpp"

namespace ostrel::eventbook {

struct TermMatcher::Impl {
  struct Node {
    int32_t fail = 0;
    int32_t out = -1;   // pattern ending here
    int32_t dict = -1;  // nearest node on the fail chain where a pattern ends
    uint32_t first_edge = 0;
    uint32_t n_edges = 0;
  };
  std::vector<Node> nodes;
  std::vector<std::pair<unsigned char, int32_t>> edges;  // per node, sorted by byte
  std::array<int32_t, 256> root_next{};                  // 0: stay at the root

  int32_t child(int32_t node, unsigned char c) const {
    if (node == 0) return root_next[c] ? root_next[c] : -1;
    const Node& n = nodes[static_cast<size_t>(node)];
    for (uint32_t i = n.first_edge; i < n.first_edge + n.n_edges; ++i) {
      if (edges[i].first == c) return edges[i].second;
      if (edges[i].first > c) break;
    }
    return -1;
  }
};

TermMatcher::TermMatcher(const std::vector<std::string>& patterns) {
  auto built = std::make_shared<Impl>();
  Impl& m = *built;
  // Trie with growable child lists, flattened once complete.
  std::vector<std::vector<std::pair<unsigned char, int32_t>>> kids(1);
  std::vector<int32_t> out(1, -1);
  for (size_t id = 0; id < patterns.size(); ++id) {
    const std::string& p = patterns[id];
    if (p.empty()) throw std::invalid_argument("TermMatcher: empty pattern");
    int32_t node = 0;
    for (unsigned char c : p) {
      auto& list = kids[static_cast<size_t>(node)];
      auto it = std::find_if(list.begin(), list.end(), [c](const auto& e) { return e.first == c; });
      if (it != list.end()) {
        node = it->second;
        continue;
      }
      const int32_t fresh = static_cast<int32_t>(kids.size());
      list.emplace_back(c, fresh);
      kids.emplace_back();
      out.push_back(-1);
      node = fresh;
    }
    if (out[static_cast<size_t>(node)] != -1)
      throw std::invalid_argument("TermMatcher: repeated pattern");
    out[static_cast<size_t>(node)] = static_cast<int32_t>(id);
  }
  m.nodes.resize(kids.size());
  for (size_t i = 0; i < kids.size(); ++i) {
    auto& list = kids[i];
    std::sort(list.begin(), list.end());
    m.nodes[i].out = out[i];
    m.nodes[i].first_edge = static_cast<uint32_t>(m.edges.size());
    m.nodes[i].n_edges = static_cast<uint32_t>(list.size());
    m.edges.insert(m.edges.end(), list.begin(), list.end());
  }
  for (const auto& [c, v] : kids[0]) m.root_next[c] = v;

  // Fail and dictionary links in breadth-first order.
  std::deque<int32_t> queue;
  for (const auto& [c, v] : kids[0]) queue.push_back(v);
  while (!queue.empty()) {
    const int32_t u = queue.front();
    queue.pop_front();
    for (const auto& [c, v] : kids[static_cast<size_t>(u)]) {
      int32_t f = m.nodes[static_cast<size_t>(u)].fail;
      int32_t next;
      while ((next = m.child(f, c)) < 0 && f != 0) f = m.nodes[static_cast<size_t>(f)].fail;
      Impl::Node& nv = m.nodes[static_cast<size_t>(v)];
      nv.fail = next >= 0 && next != v ? next : 0;
      const Impl::Node& nf = m.nodes[static_cast<size_t>(nv.fail)];
      nv.dict = nf.out >= 0 ? nv.fail : nf.dict;
      queue.push_back(v);
    }
  }
  impl_ = std::move(built);
  size_ = patterns.size();
}

void TermMatcher::find_all(std::string_view text, Seen* seen, std::vector<uint32_t>* found) const {
  const Impl& m = *impl_;
  if (seen->stamp.size() < size_) seen->stamp.resize(size_, 0);
  if (++seen->round == 0) {  // wrapped: forget every old stamp
    std::fill(seen->stamp.begin(), seen->stamp.end(), 0);
    seen->round = 1;
  }
  int32_t state = 0;
  for (unsigned char c : text) {
    int32_t next;
    while ((next = m.child(state, c)) < 0 && state != 0)
      state = m.nodes[static_cast<size_t>(state)].fail;
    state = next < 0 ? 0 : next;
    const Impl::Node& n = m.nodes[static_cast<size_t>(state)];
    // Every pattern on the chain is a suffix of the one before it, so a pattern already
    // seen in this text had its whole chain reported with it.
    for (int32_t at = n.out >= 0 ? state : n.dict; at >= 0;
         at = m.nodes[static_cast<size_t>(at)].dict) {
      const uint32_t id = static_cast<uint32_t>(m.nodes[static_cast<size_t>(at)].out);
      if (seen->stamp[id] == seen->round) break;
      seen->stamp[id] = seen->round;
      found->push_back(id);
    }
  }
}

}  // namespace ostrel::eventbook
