/*
 * Measures the host and decides where local models may run. A Machine bundles the platform,
 * memory-reading callbacks and an optional GPU probe. host() fills one once from the operating
 * system, and every public function reads through whatever Machine it is given, so tests can pass
 * their own. Memory readings feed role admission and the reader's idle span. GPU readings go
 * through pick_device, which filters and ranks device records and underlies fits_on_gpu, the
 * dictation model choice, speech output and live preview.
 */
#include "models/capability.hpp"

#include <dirent.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"

#ifdef _WIN32
#include <windows.h>
#endif
#ifdef __APPLE__
#include <mach/mach.h>
#endif

namespace ostrel::capability {
namespace {

constexpr double kGiB = 1073741824.0;
// The CPU fallback search walks this list in order and keeps the last model that passes, so it
// must stay lightest first; keys a catalogue lacks are skipped.
constexpr const char* kModelOrder[] = {"tiny.en",   "base.en",        "small.en",
                                       "medium.en", "large-v3-turbo", "large-v3"};

// Formats one double with a printf pattern into a 64-byte buffer; longer output is truncated by
// snprintf.
std::string fmt(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// Linear search returning the first entry with the key, or nullptr; the pointer refers into cat
// and lives only as long as it.
const int64_t* find_size(const SpeechCatalog& cat, const std::string& key) {
  for (const auto& [k, v] : cat)
    if (k == key) return &v;
  return nullptr;
}

// Sort key for pick_device, where lower is better; any unlisted type such as "other" ranks 3,
// between virtual and cpu.
int type_rank(const std::string& type) {
  if (type == "discrete") return 0;
  if (type == "integrated") return 1;
  if (type == "virtual") return 2;
  if (type == "cpu") return 4;
  return 3;
}

std::string device_type(const Json& d) {
  // Throws rather than reading fields of a non-object; a missing or non-string "type" yields "",
  // which matches no usable type.
  if (!d.is_object()) throw std::invalid_argument("device record is not an object");
  auto it = d.find("type");
  return it != d.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// device_local_bytes as an integer; nullopt when absent or null.
std::optional<int64_t> local_bytes(const Json& d) {
  auto it = d.find("device_local_bytes");
  if (it == d.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  // A float is truncated toward zero, e.g. 2.9e9 becomes 2900000000.
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  throw std::invalid_argument("device_local_bytes is not a number");
}

bool allow_integrated_from_env(std::optional<bool> allow) {
  // An explicit argument wins over the environment; otherwise any value but "" and "0" enables
  // integrated and virtual devices.
  if (allow) return *allow;
  std::string v = env::get_or("OSTREL_ALLOW_INTEGRATED_GPU", "");
  return !v.empty() && v != "0";
}

int64_t speech_size(const std::optional<std::string>& key) {
  // An absent, empty or uncatalogued key is sized as CPU_FALLBACK, whose entry MODEL_BYTES holds.
  std::string k = key && !key->empty() ? *key : CPU_FALLBACK;
  const int64_t* size = find_size(MODEL_BYTES(), k);
  return size ? *size : *find_size(MODEL_BYTES(), CPU_FALLBACK);
}

// vram - size x headroom >= spare, the test of speech output and live preview.
bool leaves_spare(const Json& device, int64_t size, double headroom, int64_t spare) {
  // A device without a memory figure counts as 0 bytes. Example: a 4 GiB device with
  // large-v3-turbo at 574000000 x 1.25 = 717500000 leaves 3577467296 bytes, above a 1 GiB spare,
  // so the result is true.
  const double vram = static_cast<double>(local_bytes(device).value_or(0));
  return vram - static_cast<double>(size) * headroom >= static_cast<double>(spare);
}

// ---- The host's readings ------------------------------------------------------------

std::optional<int64_t> sysconf_value(int name) {
  errno = 0;
  long v = ::sysconf(name);
  // sysconf returns -1 both on error and for an indeterminate value; both become nullopt.
  if (v < 0) return std::nullopt;
  return static_cast<int64_t>(v);
}

#if defined(__linux__)
std::optional<int64_t> linux_mem_available() {
  std::optional<std::string> data = fsx::read_file("/proc/meminfo");
  if (!data) return std::nullopt;
  for (std::string_view line : text::splitlines(*data)) {
    // rfind at position 0 is a prefix test; only the MemAvailable line is parsed, and its kB
    // figure is returned times 1024.
    if (line.rfind("MemAvailable:", 0) != 0) continue;
    long long kb = 0;
    if (std::sscanf(std::string(line).c_str(), "MemAvailable: %lld kB", &kb) == 1 && kb >= 0)
      return static_cast<int64_t>(kb) * 1024;
  }
  return std::nullopt;
}
#endif

#if defined(__APPLE__)
std::optional<int64_t> mac_mem_available() {
  vm_statistics64_data_t vm{};
  mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
  if (host_statistics64(mach_host_self(), HOST_VM_INFO64, reinterpret_cast<host_info64_t>(&vm),
                        &count) != KERN_SUCCESS)
    return std::nullopt;
  auto page = sysconf_value(_SC_PAGE_SIZE);
  if (!page) return std::nullopt;
  // Free plus inactive page counts, times the page size, e.g. 100000 + 50000 pages of 16384 bytes
  // gives 2457600000 bytes.
  return (static_cast<int64_t>(vm.free_count) + static_cast<int64_t>(vm.inactive_count)) * *page;
}
#endif

#if defined(_WIN32)
std::optional<MemStatus> windows_memory_status() {
  MEMORYSTATUSEX st{};
  st.dwLength = sizeof st;
  if (!GlobalMemoryStatusEx(&st)) return std::nullopt;
  return MemStatus{st.ullTotalPhys, st.ullAvailPhys};
}
#endif

Machine build_host() {
  Machine m;
  m.platform = realms::host_platform();
#if defined(_WIN32)
  // On Windows only memory_status is set. Elsewhere the sysconf pair is set, and available_memory
  // only on Linux and macOS, so other POSIX systems report available memory as unknown.
  m.memory_status = windows_memory_status;
#else
  m.page_size = [] { return sysconf_value(_SC_PAGE_SIZE); };
  m.phys_pages = [] { return sysconf_value(_SC_PHYS_PAGES); };
#endif
#if defined(__linux__)
  m.available_memory = linux_mem_available;
#elif defined(__APPLE__)
  m.available_memory = mac_mem_available;
#endif
  m.gpu = gfxsense();
  return m;
}

// ---- Our GPU probe --------------------------------------------------------------------

class SysfsProbe : public GpuProbe {
 public:
  // Lists DRM card nodes and turns each one that reports its own VRAM into a device record; a
  // missing directory gives an empty list.
  std::vector<Json> probe_devices() const override {
    std::vector<Json> out;
    const std::string root = "/sys/class/drm";
    DIR* dir = ::opendir(root.c_str());
    if (!dir) return out;
    std::vector<std::string> cards;
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      // Accepts only "card" followed by digits, so connector entries like "card0-DP-1" and a bare
      // "card" are skipped.
      if (name.size() > 4 && name.rfind("card", 0) == 0 &&
          std::all_of(name.begin() + 4, name.end(),
                      [](unsigned char c) { return std::isdigit(c); }))
        cards.push_back(name);
    }
    ::closedir(dir);
    // The order is lexicographic, so "card10" sorts before "card2"; this is the order pick_device
    // keeps among equal devices.
    std::sort(cards.begin(), cards.end());
    for (const std::string& card : cards) {
      std::optional<std::string> vram;
      try {
        // A card whose file cannot be read (nullopt or a system_error) is skipped rather than
        // failing the whole probe.
        vram = fsx::read_file(pathx::join({root, card, "device", "mem_info_vram_total"}));
      } catch (const std::system_error&) {
        continue;
      }
      if (!vram) continue;
      // atoll reads the leading decimal digits and gives 0 for unparsable text, which the next
      // check drops together with non-positive values.
      long long bytes = std::atoll(vram->c_str());
      if (bytes <= 0) continue;
      Json d = Json::object();
      d["name"] = card;
      // At least 2 GiB (2147483648 bytes) marks a device as discrete; e.g. 536870912 bytes is
      // integrated.
      d["type"] = bytes >= 2 * static_cast<long long>(kGiB) ? "discrete" : "integrated";
      d["device_local_bytes"] = static_cast<int64_t>(bytes);
      out.push_back(std::move(d));
    }
    return out;
  }

  bool model_fits(int64_t model_bytes, const Json& device) const override {
    // The device's memory must cover the model times fit_headroom; e.g. large-v3 needs 1081000000
    // x 1.25 = 1351250000 bytes.
    return static_cast<double>(local_bytes(device).value_or(0)) >=
           static_cast<double>(model_bytes) * fit_headroom();
  }

  std::string describe() const override {
    // Probes afresh on every call, so the line reflects the device files as they are now.
    std::vector<Json> devices = probe_devices();
    if (devices.empty()) return "no GPU found";
    std::string out;
    for (const Json& d : devices) {
      if (!out.empty()) out += ", ";
      out += d["name"].get<std::string>() + " " + d["type"].get<std::string>() + " " +
             fmt("%.1f", static_cast<double>(d["device_local_bytes"].get<int64_t>()) / kGiB) +
             " GB";
    }
    return out;
  }

  double fit_headroom() const override { return 1.25; }
};

}  // namespace

const Machine& host() {
  // A function-local static, so build_host runs once on first use with thread-safe initialisation,
  // and later callers share the same Machine.
  static const Machine m = build_host();
  return m;
}

std::shared_ptr<const GpuProbe> gfxsense() {
  // One instance is shared by all callers; SysfsProbe has no fields, so sharing it carries no
  // state between them.
  static const std::shared_ptr<const GpuProbe> probe = std::make_shared<SysfsProbe>();
  return probe;
}

std::string platform_id(realms::Platform platform) {
  switch (platform) {
    case realms::Platform::kWindows:
      return "win32";
    case realms::Platform::kMacOS:
      return "darwin";
    case realms::Platform::kLinux:
      // Linux falls through to uname, so another Unix reports its own lower-cased system name,
      // e.g. "Linux" becomes "linux"; a uname failure gives "linux".
      break;
  }
  utsname u{};
  if (::uname(&u) != 0) return "linux";
  std::string name = u.sysname;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// ---- Memory -------------------------------------------------------------------------------

int64_t system_ram_bytes(const Machine& m) {
  try {
    // Windows reports total physical bytes directly, clamped to the int64 range; other platforms
    // multiply page size by page count.
    if (m.platform == realms::Platform::kWindows) {
      if (!m.memory_status) return 0;
      std::optional<MemStatus> st = m.memory_status();
      if (!st) return 0;
      return static_cast<int64_t>(
          std::min<uint64_t>(st->total_phys, std::numeric_limits<int64_t>::max()));
    }
    if (!m.page_size || !m.phys_pages) return 0;
    std::optional<int64_t> page = m.page_size(), pages = m.phys_pages();
    if (!page || !pages) return 0;
    return *page * *pages;
  } catch (...) {
    return 0;  // a probe never fails outwards
  }
}

std::optional<int64_t> available_ram_bytes(const Machine& m) {
  try {
    // Windows takes avail_phys from the same status record; elsewhere the platform's
    // available_memory callback is returned as is.
    if (m.platform == realms::Platform::kWindows) {
      if (!m.memory_status) return std::nullopt;
      std::optional<MemStatus> st = m.memory_status();
      if (!st) return std::nullopt;
      return static_cast<int64_t>(
          std::min<uint64_t>(st->avail_phys, std::numeric_limits<int64_t>::max()));
    }
    if (!m.available_memory) return std::nullopt;
    return m.available_memory();
  } catch (...) {
    return std::nullopt;  // a probe never fails outwards
  }
}

IdleSpans memory_idle_spans(std::optional<int64_t> available, const Machine& m) {
  // Only an absent figure is probed; a given 0 is a reading and counts as scarce. The threshold is
  // 2 x 1.5 GiB = 3 GiB: 2 GiB available gives 120 s, while 4 GiB or an unknown figure gives 900
  // s.
  if (!available) available = available_ram_bytes(m);
  const bool scarce = available && *available < 2 * MEMORY_HEADROOM_BYTES;
  return IdleSpans{scarce ? READER_IDLE_SCARCE_SEC : READER_IDLE_SEC};
}

Json to_json(const RoleAdmission& a) {
  // "reason" is written before "need" when allowed and after "available" when refused; "available"
  // is null when unknown.
  Json out = Json::object();
  out["allowed"] = a.allowed;
  if (a.allowed) out["reason"] = a.reason;
  out["need"] = a.need;
  out["available"] = a.available ? Json(*a.available) : Json(nullptr);
  if (!a.allowed) out["reason"] = a.reason;
  return out;
}

RoleAdmission memory_role_allowed(const std::string& role, std::optional<int64_t> gguf_bytes,
                                  std::optional<int64_t> available, const Machine& m) {
  // embed is admitted before any probe, with need 0 and the caller's available figure passed
  // through.
  if (role == "embed") return RoleAdmission{true, "", 0, available};
  if (!available) available = available_ram_bytes(m);
  const int64_t size = gguf_bytes.value_or(0);
  // Example: a 4 GiB file needs 4294967296 x 1.6 = 6871947673 (truncated) + 1610612736 =
  // 8482560409 bytes; with 6 GiB available the role is refused with "needs ~7.9 GB free".
  const int64_t need = static_cast<int64_t>(static_cast<double>(size) * MEMORY_RUNTIME_OVERHEAD) +
                       MEMORY_HEADROOM_BYTES;
  // Unknown available memory or an unknown size admits the role, so only a known shortfall
  // refuses.
  if (!available || size == 0 || *available >= need)
    return RoleAdmission{true, "", need, available};
  return RoleAdmission{false,
                       role + " skipped: needs ~" + fmt("%.1f", static_cast<double>(need) / kGiB) +
                           " GB free (model + headroom)",
                       need, available};
}

// ---- GPU fit and speech models ---------------------------------------------------------------

const SpeechCatalog& MODEL_BYTES() {
  // Sizes in bytes, lightest first, in the same order as kModelOrder.
  static const SpeechCatalog cat = {
      {"tiny.en", 32000000},    {"base.en", 60000000},         {"small.en", 190000000},
      {"medium.en", 539000000}, {"large-v3-turbo", 574000000}, {"large-v3", 1081000000},
  };
  return cat;
}

bool gpu_only_model(const std::string& key) {
  return key == "medium.en" || key == "large-v3-turbo" || key == "large-v3";
}

bool gate_applies(const Machine& m) {
  if (m.platform != realms::Platform::kMacOS) return true;
  return env::is_set("OSTREL_FORCE_VULKAN_PROBE");
}

std::optional<Json> pick_device(int64_t model_bytes, const std::vector<Json>* devices,
                                std::optional<bool> allow_integrated, const Machine& m) {
  if (!m.gpu) return std::nullopt;
  const bool allow = allow_integrated_from_env(allow_integrated);
  std::vector<Json> probed;
  // With no list given, the probe is asked and its result is kept in probed, so the pointers taken
  // below stay valid.
  if (!devices) {
    probed = m.gpu->probe_devices();
    devices = &probed;
  }
  std::vector<const Json*> usable;
  // Discrete devices go in first, in the given order, then integrated and virtual ones when
  // allowed; device_type throws on a non-object record.
  for (const Json& d : *devices)
    if (device_type(d) == "discrete") usable.push_back(&d);
  if (allow) {
    for (const Json& d : *devices) {
      std::string t = device_type(d);
      if (t == "integrated" || t == "virtual") usable.push_back(&d);
    }
  }
  // model_bytes 0 skips the fit test, which tts_should_use_gpu uses to get the best device before
  // checking spare memory itself.
  if (model_bytes != 0) {
    std::erase_if(usable, [&](const Json* d) { return !m.gpu->model_fits(model_bytes, *d); });
  }
  if (usable.empty()) return std::nullopt;
  struct Keyed {
    int rank;
    int64_t bytes;
    const Json* device;
  };
  std::vector<Keyed> keyed;
  for (const Json* d : usable) {
    std::optional<int64_t> bytes = local_bytes(*d);
    // Checked only for devices that survived filtering; records dropped earlier may lack the
    // figure.
    if (!bytes) throw std::invalid_argument("device record without device_local_bytes");
    keyed.push_back({type_rank(device_type(*d)), *bytes, d});
  }
  // A stable sort ranks better type first, then more memory, and equal keys keep the order of
  // usable. E.g. an integrated 16 GiB device still loses to a discrete 4 GiB one.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.bytes > b.bytes;
  });
  return *keyed.front().device;
}

bool fits_on_gpu(int64_t model_bytes, const std::vector<Json>* devices,
                 std::optional<bool> allow_integrated, const Machine& m) {
  if (!m.gpu) return false;
  try {
    return pick_device(model_bytes, devices, allow_integrated, m).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

std::pair<std::string, std::string> pick_dictation_model(const std::string& preferred,
                                                         const std::vector<Json>* devices,
                                                         std::optional<int64_t> ram_bytes,
                                                         const SpeechCatalog* catalog,
                                                         std::optional<bool> allow_integrated,
                                                         const Machine& m) {
  // An unknown preferred key is returned unchanged before any probing; macOS without the forcing
  // variable, and small models, also keep the preference.
  const SpeechCatalog& cat = catalog && !catalog->empty() ? *catalog : MODEL_BYTES();
  const int64_t* need = find_size(cat, preferred);
  if (!need) return {preferred, "unknown model; left as-is"};
  if (!gate_applies(m))
    return {preferred, "macOS (Metal/unified memory) \u2014 no capability gate"};
  if (!gpu_only_model(preferred))
    return {preferred, preferred + " is small enough to run anywhere"};
  if (fits_on_gpu(*need, devices, allow_integrated, m))
    return {preferred, preferred + " fits on the GPU"};

  // The CPU fallback is CPU_FALLBACK when catalogued, else the first key of kModelOrder.
  std::string fallback = find_size(cat, CPU_FALLBACK) ? CPU_FALLBACK : kModelOrder[0];
  const int64_t ram = ram_bytes ? *ram_bytes : system_ram_bytes(m);
  // With RAM unknown (0), the fallback stays as set above, with no budget check.
  if (ram != 0) {
    const int64_t budget = ram - HOST_RESERVE_BYTES;
    const int64_t* cap = find_size(cat, fallback);
    if (!cap) throw std::out_of_range("speech catalogue lacks " + fallback);
    std::string chosen = kModelOrder[0];
    // Keeps the last model in order whose size is within both the fallback's size and RAM minus 3
    // GiB. E.g. 8 GiB RAM gives a 5 GiB budget and small.en; RAM at or below 3 GiB leaves no
    // candidate, and tiny.en stays.
    for (const char* key : kModelOrder) {
      const int64_t* size = find_size(cat, key);
      if (size && *size <= *cap && *size <= budget) chosen = key;
    }
    fallback = chosen;
  }
  // The size is shown in units of 2^20 bytes, e.g. large-v3's 1081000000 bytes prints as 1031 MB.
  return {fallback, preferred + " (" + fmt("%.0f", static_cast<double>(*need) / 1048576.0) +
                        " MB) does not fit any usable GPU, and CPU decode of a model this heavy is "
                        "far slower than realtime (measured RTF 32) - using " +
                        fallback};
}

bool tts_should_use_gpu(const std::optional<std::string>& dictation_key,
                        const std::vector<Json>* devices, std::optional<bool> allow_integrated,
                        const Machine& m) {
  // Without the gate or a probe, GPU use is allowed, and a probe error also allows it; only a
  // missing usable device forbids it.
  if (!gate_applies(m) || !m.gpu) return true;
  std::optional<Json> device;
  try {
    // model_bytes 0 picks the best usable device with no fit test; leaves_spare then checks room
    // for the dictation model plus 1 GiB.
    device = pick_device(0, devices, allow_integrated, m);
  } catch (const std::exception&) {
    return true;
  }
  if (!device) return false;
  return leaves_spare(*device, speech_size(dictation_key), m.gpu->fit_headroom(),
                      TTS_GPU_RESERVE_BYTES);
}

bool live_preview_viable(const std::optional<std::string>& dictation_key,
                         const std::vector<Json>* devices, std::optional<bool> allow_integrated,
                         const Machine& m) {
  if (!gate_applies(m) || !m.gpu) return true;
  const int64_t size = speech_size(dictation_key);
  std::optional<Json> device;
  try {
    // Here the device must also fit the dictation model, and then leave PREVIEW_MIN_SPARE_BYTES
    // beyond its headroom-scaled size.
    device = pick_device(size, devices, allow_integrated, m);
  } catch (const std::exception&) {
    return true;
  }
  if (!device) return false;
  return leaves_spare(*device, size, m.gpu->fit_headroom(), PREVIEW_MIN_SPARE_BYTES);
}

std::string describe(const Machine& m) {
  const int64_t ram = system_ram_bytes(m);
  // 0 means unknown, so a reading of 0 prints "RAM unknown".
  std::string mem = ram ? fmt("%.1f", static_cast<double>(ram) / kGiB) + " GB RAM" : "RAM unknown";
  return mem + "; " + (m.gpu ? m.gpu->describe() : std::string("gfxsense unavailable"));
}

std::string diagnostic_report(const Machine& m) {
  std::string out = "machine: " + describe(m) + "\n";
  out += "gate applies on " + platform_id(m.platform) + ": " +
         (gate_applies(m) ? "True" : "False") + "\n\n";
  for (const char* key : kModelOrder) {
    auto [chosen, reason] =
        pick_dictation_model(key, nullptr, std::nullopt, nullptr, std::nullopt, m);
    char line[128];
    // "->" marks a model the gate replaced; the key and the choice are padded to 16 columns, and
    // snprintf truncates the line beyond 127 characters.
    std::snprintf(line, sizeof line, "  %-16s %s %-16s ", key, chosen == key ? "  " : "->",
                  chosen.c_str());
    out += line + reason + "\n";
  }
  return out;
}

}  // namespace ostrel::capability
