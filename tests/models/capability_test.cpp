/*
 * Tests the capability checks for local models. Memory readings come through a Machine whose
 * per-platform callbacks stand in for system calls, and GPU devices come from a FakeProbe or a
 * list passed in. On top of these are tested role admission against free memory, reader idle
 * spans, device choice, the dictation model choice, speech and preview placement, and the report
 * text. The posix and windows helpers build a Machine per case, and CapabilityTest clears two
 * environment variables before each test so the host's settings cannot steer device choice.
 */
#include "models/capability.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "core/json.hpp"
#include "models/stub_harness.hpp"

namespace ostrel::capability {
namespace {

using ostrel::testing::ScopedEnv;
using realms::Platform;

// 2^30 bytes.
constexpr int64_t kGiB = 1073741824;

// A probe over a fixed device list; fits when the device has model x headroom bytes.
class FakeProbe : public GpuProbe {
 public:
  // A headroom of 1.0 means a device fits when it has exactly the model's size.
  explicit FakeProbe(std::vector<Json> devices, double headroom = 1.0)
      : devices_(std::move(devices)), headroom_(headroom) {}
  std::vector<Json> probe_devices() const override {
    // Counts the calls so tests can check that a given device list skips probing; it is mutable
    // and atomic because the method is const.
    ++probes;
    // Setting fail makes the probe throw, to test how callers handle a failed probe.
    if (fail) throw std::runtime_error("probe failed");
    return devices_;
  }
  bool model_fits(int64_t model_bytes, const Json& device) const override {
    // Compares in double: 190,000,000 with headroom 1.5 needs 285,000,000 bytes.
    return device.at("device_local_bytes").get<double>() >=
           static_cast<double>(model_bytes) * headroom_;
  }
  // A fixed text that shows up in describe() and the report as "2 devices".
  std::string describe() const override { return "2 devices"; }
  double fit_headroom() const override { return headroom_; }

  mutable std::atomic<int> probes{0};
  bool fail = false;

 private:
  std::vector<Json> devices_;
  double headroom_;
};

Json device(const std::string& name, const std::string& type, int64_t bytes) {
  return Json{{"name", name}, {"type", type}, {"device_local_bytes", bytes}};
}

// RAM is page_size × phys_pages with 4096-byte pages, so total is rounded down to whole pages. A
// total of 0 reads as unknown, and available_memory stays unset unless a figure is given.
Machine posix(Platform p, std::optional<int64_t> total, std::optional<int64_t> available) {
  Machine m;
  m.platform = p;
  m.page_size = [] { return std::optional<int64_t>(4096); };
  m.phys_pages = [total] { return total ? std::optional<int64_t>(*total / 4096) : std::nullopt; };
  if (available) m.available_memory = [available] { return available; };
  return m;
}

// Only memory_status is filled; the Windows path reads nothing else.
Machine windows(std::optional<MemStatus> status) {
  Machine m;
  m.platform = Platform::kWindows;
  m.memory_status = [status] { return status; };
  return m;
}

class CapabilityTest : public ::testing::Test {
 protected:
  // Unsets the two variables so the host's own settings cannot change device choice or the
  // dictation gate.
  void SetUp() override {
    env_.unset("OSTREL_ALLOW_INTEGRATED_GPU");
    env_.unset("OSTREL_FORCE_VULKAN_PROBE");
  }
  ScopedEnv env_;
};

TEST_F(CapabilityTest, MemoryProbesPerPlatform) {
  Machine refused = posix(Platform::kLinux, 8 * kGiB, std::nullopt);
  // A page size the system refuses to give makes total RAM 0 (unknown).
  refused.page_size = [] { return std::optional<int64_t>(); };
  Machine throwing = posix(Platform::kMacOS, 8 * kGiB, 1);
  throwing.phys_pages = []() -> std::optional<int64_t> { throw std::runtime_error("no sysconf"); };
  throwing.available_memory = []() -> std::optional<int64_t> {
    throw std::runtime_error("no library");
  };
  // A Windows machine reads only the memory status, whatever else it has.
  Machine win_failing = windows(std::nullopt);
  win_failing.page_size = [] { return std::optional<int64_t>(4096); };
  win_failing.phys_pages = [] { return std::optional<int64_t>(1000); };
  win_failing.available_memory = [] { return std::optional<int64_t>(1); };
  Machine win_missing;
  win_missing.platform = Platform::kWindows;

  struct Case {
    const char* name;
    Machine machine;
    int64_t total;
    std::optional<int64_t> available;
  };
  // A reading of zero available is still a reading, while refused, throwing or missing calls give
  // total 0 and available unknown.
  const std::vector<Case> cases = {
      {"Linux", posix(Platform::kLinux, 16 * kGiB, 5 * kGiB), 16 * kGiB, 5 * kGiB},
      {"Linux without the available figure", posix(Platform::kLinux, 16 * kGiB, std::nullopt),
       16 * kGiB, std::nullopt},
      {"zero available is a reading", posix(Platform::kLinux, 16 * kGiB, 0), 16 * kGiB, 0},
      {"macOS", posix(Platform::kMacOS, 8 * kGiB, 3 * kGiB), 8 * kGiB, 3 * kGiB},
      {"sysconf refused", refused, 0, std::nullopt},
      {"errors become unknown", throwing, 0, std::nullopt},
      {"Windows", windows(MemStatus{32 * kGiB, 20 * kGiB}), 32 * kGiB, 20 * kGiB},
      {"Windows call fails", win_failing, 0, std::nullopt},
      {"Windows call missing", win_missing, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(system_ram_bytes(c.machine), c.total);
    EXPECT_EQ(available_ram_bytes(c.machine), c.available);
  }
}

// Runs against the real host: RAM must be known, and available may not exceed the total.
TEST_F(CapabilityTest, HostReadingsAreKnownOnThisSystem) {
  EXPECT_GT(system_ram_bytes(), 0);
  std::optional<int64_t> avail = available_ram_bytes();
  ASSERT_TRUE(avail.has_value());
  EXPECT_LE(*avail, system_ram_bytes());
  EXPECT_EQ(platform_id(Platform::kLinux), "linux");
  EXPECT_EQ(platform_id(Platform::kWindows), "win32");
  EXPECT_EQ(platform_id(Platform::kMacOS), "darwin");
}

// need = 1.6 × model + headroom, where the headroom is 1,610,612,736 bytes (1.5 GiB). The rerank
// model: 640,000,000 × 1.6 = 1,024,000,000, plus headroom = 2,634,612,736.
TEST_F(CapabilityTest, RoleAdmission) {
  const int64_t headroom = MEMORY_HEADROOM_BYTES;
  struct Case {
    const char* name;
    std::string role;
    std::optional<int64_t> size;
    std::optional<int64_t> available;  // passed by the caller
    Machine machine;
    RoleAdmission want;
  };
  const Machine unknown = posix(Platform::kLinux, 0, std::nullopt);
  // embed is always admitted with need 0. An unknown size needs only the headroom, and unknown
  // free memory admits. A caller's figure is used as given, while nullopt makes the Machine probe.
  // The reason shows need in GiB to one decimal: 2,634,612,736 is about 2.45, printed "~2.5 GB".
  const std::vector<Case> cases = {
      {"embed is never probed",
       "embed",
       5000000000,
       std::nullopt,
       unknown,
       {true, "", 0, std::nullopt}},
      {"embed keeps the caller's figure", "embed", 5000000000, 7, unknown, {true, "", 0, 7}},
      {"size unknown", "reader", 0, 1, unknown, {true, "", headroom, 1}},
      {"size none", "reader", std::nullopt, 1, unknown, {true, "", headroom, 1}},
      {"exactly enough",
       "extractor",
       1000,
       1600 + headroom,
       unknown,
       {true, "", 1600 + headroom, 1600 + headroom}},
      {"one byte short",
       "extractor",
       1000,
       1599 + headroom,
       unknown,
       {false, "extractor skipped: needs ~1.5 GB free (model + headroom)", 1600 + headroom,
        1599 + headroom}},
      {"zero available refuses",
       "rerank",
       1000,
       0,
       unknown,
       {false, "rerank skipped: needs ~1.5 GB free (model + headroom)", 1600 + headroom, 0}},
      {"rerank model",
       "rerank",
       640000000,
       2000000000,
       unknown,
       {false, "rerank skipped: needs ~2.5 GB free (model + headroom)", 2634612736, 2000000000}},
      {"reader model",
       "reader",
       2000000000,
       4000000000,
       unknown,
       {false, "reader skipped: needs ~4.5 GB free (model + headroom)", 4810612736, 4000000000}},
      {"role text kept as passed",
       "Reader ",
       2000000000,
       4000000000,
       unknown,
       {false, "Reader  skipped: needs ~4.5 GB free (model + headroom)", 4810612736, 4000000000}},
      {"unknown memory admits",
       "extractor",
       3300000000,
       std::nullopt,
       unknown,
       {true, "", 5280000000 + headroom, std::nullopt}},
      {"probed on Linux",
       "extractor",
       1000,
       std::nullopt,
       posix(Platform::kLinux, 0, 10),
       {false, "extractor skipped: needs ~1.5 GB free (model + headroom)", 1600 + headroom, 10}},
      {"probed on Windows",
       "extractor",
       1000,
       std::nullopt,
       windows(MemStatus{0, 4 * kGiB}),
       {true, "", 1600 + headroom, 4 * kGiB}},
      {"Windows call fails",
       "extractor",
       1000,
       std::nullopt,
       windows(std::nullopt),
       {true, "", 1600 + headroom, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoleAdmission got = memory_role_allowed(c.role, c.size, c.available, c.machine);
    EXPECT_EQ(got.allowed, c.want.allowed);
    EXPECT_EQ(got.reason, c.want.reason);
    EXPECT_EQ(got.need, c.want.need);
    EXPECT_EQ(got.available, c.want.available);
  }
}

// The admitted record puts reason second, the refused one puts it last, and an unknown available
// serialises as null.
TEST_F(CapabilityTest, AdmissionRecordKeyOrder) {
  EXPECT_EQ(json::dumps(to_json(RoleAdmission{true, "", 0, std::nullopt})),
            R"({"allowed": true, "reason": "", "need": 0, "available": null})");
  EXPECT_EQ(json::dumps(to_json(RoleAdmission{false, "r skipped", 5, 1})),
            R"({"allowed": false, "need": 5, "available": 1, "reason": "r skipped"})");
}

TEST_F(CapabilityTest, ReaderIdleSpan) {
  struct Case {
    std::optional<int64_t> available;
    Machine machine;
    double want;
  };
  // 3,221,225,472 is exactly 3 GiB: one byte below gives the short 120 s span, exactly 3 GiB gives
  // 900. Unknown, whether passed or unreadable, counts as not scarce.
  const std::vector<Case> cases = {
      {3221225471, posix(Platform::kLinux, 0, std::nullopt), 120.0},
      {3221225472, posix(Platform::kLinux, 0, std::nullopt), 900.0},
      {0, posix(Platform::kLinux, 0, std::nullopt), 120.0},
      {std::nullopt, posix(Platform::kLinux, 0, std::nullopt), 900.0},  // unknown is never scarce
      {std::nullopt, posix(Platform::kMacOS, 0, kGiB), 120.0},
      {std::nullopt, windows(MemStatus{0, 8 * kGiB}), 900.0},
      {std::nullopt, windows(std::nullopt), 900.0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(memory_idle_spans(cases[i].available, cases[i].machine).reader, cases[i].want);
  }
}

TEST_F(CapabilityTest, DeviceChoice) {
  struct Case {
    const char* name;
    std::vector<Json> devices;
    int64_t model_bytes;
    std::optional<bool> allow;
    std::optional<std::string> env_allow;  // OSTREL_ALLOW_INTEGRATED_GPU
    std::optional<std::string> want;       // device name
  };
  // Ranking: discrete before integrated before virtual, other and cpu never chosen, then most
  // memory, and ties keep list order. Integrated needs permission: the argument wins over the
  // variable, and any value but "0" allows it. A model size filters through the probe's
  // model_fits.
  const std::vector<Case> cases = {
      {"most memory",
       {device("a", "discrete", 8 * kGiB), device("b", "discrete", 12 * kGiB)},
       0,
       std::nullopt,
       std::nullopt,
       "b"},
      {"discrete beats integrated",
       {device("i", "integrated", 16 * kGiB), device("d", "discrete", 4 * kGiB)},
       0,
       true,
       std::nullopt,
       "d"},
      {"equal devices keep their order",
       {device("a", "discrete", 8 * kGiB), device("b", "discrete", 8 * kGiB)},
       0,
       std::nullopt,
       std::nullopt,
       "a"},
      {"integrated needs permission",
       {device("i", "integrated", 16 * kGiB)},
       0,
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"variable 0 keeps it out",
       {device("i", "integrated", 16 * kGiB)},
       0,
       std::nullopt,
       "0",
       std::nullopt},
      {"variable 1 lets it in", {device("i", "integrated", 16 * kGiB)}, 0, std::nullopt, "1", "i"},
      {"variable no lets it in",
       {device("i", "integrated", 16 * kGiB)},
       0,
       std::nullopt,
       "no",
       "i"},
      {"argument overrides variable",
       {device("i", "integrated", 16 * kGiB)},
       0,
       false,
       "1",
       std::nullopt},
      {"integrated ranks before virtual",
       {device("v", "virtual", 32 * kGiB), device("i", "integrated", 2 * kGiB)},
       0,
       true,
       std::nullopt,
       "i"},
      {"other and cpu never",
       {device("o", "other", 32 * kGiB), device("c", "cpu", 32 * kGiB)},
       0,
       true,
       std::nullopt,
       std::nullopt},
      {"fit filter",
       {device("big", "discrete", 12 * kGiB), device("small", "discrete", 4 * kGiB)},
       6 * kGiB,
       std::nullopt,
       std::nullopt,
       "big"},
      {"nothing fits",
       {device("a", "discrete", 4 * kGiB)},
       6 * kGiB,
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"an empty list is not probed", {}, 0, true, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    if (c.env_allow) env.set("OSTREL_ALLOW_INTEGRATED_GPU", *c.env_allow);
    // A probe that would return a big discrete device, so any call to it would show up in the
    // result and the count.
    auto probe =
        std::make_shared<FakeProbe>(std::vector<Json>{device("probed", "discrete", 64 * kGiB)});
    Machine m = posix(Platform::kLinux, 16 * kGiB, std::nullopt);
    m.gpu = probe;
    // A device list given here, even an empty one, means the probe is never asked.
    std::optional<Json> got = pick_device(c.model_bytes, &c.devices, c.allow, m);
    EXPECT_EQ(got ? std::optional<std::string>(got->at("name").get<std::string>()) : std::nullopt,
              c.want);
    EXPECT_EQ(fits_on_gpu(c.model_bytes, &c.devices, c.allow, m), c.want.has_value());
    EXPECT_EQ(probe->probes, 0);
  }
}

TEST_F(CapabilityTest, ProbeAbsentOrFailing) {
  // No gpu probe on this Machine: nothing can be picked or fit, yet both placement checks answer
  // true.
  Machine none = posix(Platform::kLinux, 16 * kGiB, std::nullopt);
  std::vector<Json> devs = {device("d", "discrete", 16 * kGiB)};
  EXPECT_FALSE(pick_device(0, &devs, true, none).has_value());
  EXPECT_FALSE(fits_on_gpu(0, &devs, true, none));
  EXPECT_TRUE(tts_should_use_gpu(std::nullopt, &devs, true, none));
  EXPECT_TRUE(live_preview_viable(std::nullopt, &devs, true, none));

  auto probe = std::make_shared<FakeProbe>(std::vector<Json>{device("p", "discrete", 16 * kGiB)});
  Machine m = none;
  m.gpu = probe;
  // A null list makes pick_device ask the probe, exactly once.
  ASSERT_TRUE(pick_device(0, nullptr, std::nullopt, m).has_value());
  EXPECT_EQ(probe->probes, 1);  // no list given: the probe is asked

  probe->fail = true;
  // A probe failure reaches the caller of pick_device.
  EXPECT_THROW(pick_device(0, nullptr, std::nullopt, m), std::runtime_error);
  // A usable record without its memory size cannot be ranked.
  const std::vector<Json> sizeless = {Json{{"type", "discrete"}}};
  // A usable record with no device_local_bytes throws when it is ranked.
  EXPECT_THROW(pick_device(0, &sizeless, std::nullopt, m), std::invalid_argument);
  for (const std::vector<Json>* devices :
       {static_cast<const std::vector<Json>*>(nullptr), &sizeless}) {
    // In both failure cases fits_on_gpu answers false and the placement checks answer true,
    // without throwing.
    EXPECT_FALSE(fits_on_gpu(0, devices, std::nullopt, m));
    EXPECT_TRUE(tts_should_use_gpu(std::nullopt, devices, std::nullopt, m));
    EXPECT_TRUE(live_preview_viable("small.en", devices, std::nullopt, m));
  }
}

TEST_F(CapabilityTest, DictationModelChoice) {
  const std::vector<Json> no_gpu = {};
  const std::vector<Json> big_gpu = {device("d", "discrete", 8 * kGiB)};
  // The middle of the message for a heavy model that goes to the CPU; each case adds the size in
  // MB before it and the fallback model after it.
  const std::string heavy =
      " MB) does not fit any usable GPU, and CPU decode of a model this heavy is far slower than "
      "realtime (measured RTF 32) - using ";
  const SpeechCatalog small_cat = {{"tiny.en", 1}, {"base.en", 2}, {"large-v3", 9}};
  const SpeechCatalog odd_cat = {{"base.en", 2}, {"large-v3", 9}};
  struct Case {
    const char* name;
    std::string preferred;
    Platform platform;
    std::optional<std::string> force;  // OSTREL_FORCE_VULKAN_PROBE
    const std::vector<Json>* devices;
    std::optional<int64_t> ram;
    const SpeechCatalog* catalog;
    std::pair<std::string, std::string> want;
  };
  // With no GPU fit, the fallback follows RAM minus 3 GiB. 16 GiB gives small.en, 3,321,225,472
  // leaves 100,000,000 bytes (base.en), exactly 3 GiB leaves 0 (tiny.en), and unknown RAM gives
  // small.en. Any value of OSTREL_FORCE_VULKAN_PROBE, even "0", puts macOS under the gate.
  const std::vector<Case> cases = {
      {"unknown key",
       "huge.en",
       Platform::kMacOS,
       std::nullopt,
       &no_gpu,
       0,
       nullptr,
       {"huge.en", "unknown model; left as-is"}},
      {"macOS without the gate",
       "large-v3",
       Platform::kMacOS,
       std::nullopt,
       &no_gpu,
       0,
       nullptr,
       {"large-v3", "macOS (Metal/unified memory) \u2014 no capability gate"}},
      {"macOS forced, even by 0",
       "large-v3",
       Platform::kMacOS,
       "0",
       &no_gpu,
       17179869184,
       nullptr,
       {"small.en", "large-v3 (1031" + heavy + "small.en"}},
      {"light model",
       "small.en",
       Platform::kLinux,
       std::nullopt,
       &no_gpu,
       0,
       nullptr,
       {"small.en", "small.en is small enough to run anywhere"}},
      {"fits on the GPU",
       "large-v3",
       Platform::kWindows,
       std::nullopt,
       &big_gpu,
       0,
       nullptr,
       {"large-v3", "large-v3 fits on the GPU"}},
      {"no GPU, plenty of RAM",
       "large-v3",
       Platform::kLinux,
       std::nullopt,
       &no_gpu,
       17179869184,
       nullptr,
       {"small.en", "large-v3 (1031" + heavy + "small.en"}},
      {"budget 100 MB",
       "medium.en",
       Platform::kLinux,
       std::nullopt,
       &no_gpu,
       3321225472,
       nullptr,
       {"base.en", "medium.en (514" + heavy + "base.en"}},
      {"budget 0",
       "medium.en",
       Platform::kLinux,
       std::nullopt,
       &no_gpu,
       3221225472,
       nullptr,
       {"tiny.en", "medium.en (514" + heavy + "tiny.en"}},
      {"RAM unknown",
       "large-v3-turbo",
       Platform::kLinux,
       std::nullopt,
       &no_gpu,
       0,
       nullptr,
       {"small.en", "large-v3-turbo (547" + heavy + "small.en"}},
      {"RAM probed",
       "medium.en",
       Platform::kLinux,
       std::nullopt,
       &no_gpu,
       std::nullopt,
       nullptr,
       {"tiny.en", "medium.en (514" + heavy + "tiny.en"}},
      {"catalogue without small.en",
       "large-v3",
       Platform::kLinux,
       std::nullopt,
       &no_gpu,
       16 * kGiB,
       &small_cat,
       {"tiny.en", "large-v3 (0" + heavy + "tiny.en"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    if (c.force) env.set("OSTREL_FORCE_VULKAN_PROBE", *c.force);
    // This Machine reports 3 GiB of RAM, so the "RAM probed" case reads a budget of 0.
    Machine m = posix(c.platform, 3 * kGiB, std::nullopt);
    // The probe has no devices, so only each case's list can offer a GPU.
    m.gpu = std::make_shared<FakeProbe>(std::vector<Json>{});
    EXPECT_EQ(pick_dictation_model(c.preferred, c.devices, c.ram, c.catalog, std::nullopt, m),
              c.want);
  }
  // Without a probe the heavy models go to the CPU choice.
  Machine bare = posix(Platform::kLinux, 16 * kGiB, std::nullopt);
  // Without a probe, a big GPU in the list does not help, and large-v3 falls back to the CPU
  // choice.
  EXPECT_EQ(
      pick_dictation_model("large-v3", &big_gpu, std::nullopt, nullptr, std::nullopt, bare).first,
      "small.en");
  // The CPU choice needs the fallback's size.
  EXPECT_THROW(pick_dictation_model("large-v3", &no_gpu, 16 * kGiB, &odd_cat, std::nullopt, bare),
               std::out_of_range);
}

TEST_F(CapabilityTest, SpeechOutputAndPreviewBesideTheDictationModel) {
  // small.en is 190,000,000 bytes, large-v3 1,081,000,000; headroom 1.0 here.
  const int64_t two = 2 * kGiB;
  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::vector<Json> devices;
    Platform platform;
    bool tts;
    bool preview;
  };
  // The device needs the dictation model times the headroom plus 1 GiB. Beside large-v3 that is
  // 1,081,000,000 + 1,073,741,824 = 2,154,741,824, more than 2 GiB. An empty or unknown key counts
  // as small.en.
  const std::vector<Case> cases = {
      {"room beside small.en",
       std::nullopt,
       {device("d", "discrete", two)},
       Platform::kLinux,
       true,
       true},
      {"empty key is small.en", "", {device("d", "discrete", two)}, Platform::kLinux, true, true},
      {"unknown key is small.en",
       "huge.en",
       {device("d", "discrete", two)},
       Platform::kLinux,
       true,
       true},
      {"no room beside large-v3",
       "large-v3",
       {device("d", "discrete", two)},
       Platform::kLinux,
       false,
       false},
      {"exactly the reserve",
       "small.en",
       {device("d", "discrete", kGiB + 190000000)},
       Platform::kLinux,
       true,
       true},
      {"no usable device",
       std::nullopt,
       {device("i", "integrated", 16 * kGiB)},
       Platform::kWindows,
       false,
       false},
      {"model does not fit",
       "large-v3",
       {device("d", "discrete", 1000000000)},
       Platform::kLinux,
       false,
       false},
      {"macOS without the gate", "large-v3", {}, Platform::kMacOS, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m = posix(c.platform, 16 * kGiB, std::nullopt);
    m.gpu = std::make_shared<FakeProbe>(std::vector<Json>{});
    EXPECT_EQ(tts_should_use_gpu(c.key, &c.devices, std::nullopt, m), c.tts);
    EXPECT_EQ(live_preview_viable(c.key, &c.devices, std::nullopt, m), c.preview);
  }
  // The probe's headroom factor weighs the model: 1.5 x 190,000,000 must come on top.
  Machine m = posix(Platform::kLinux, 16 * kGiB, std::nullopt);
  m.gpu = std::make_shared<FakeProbe>(std::vector<Json>{}, 1.5);
  // 1.5 × 190,000,000 = 285,000,000 on top of 1 GiB, so one byte short fails and the exact amount
  // fits.
  std::vector<Json> devs = {device("d", "discrete", kGiB + 284999999)};
  EXPECT_FALSE(tts_should_use_gpu(std::nullopt, &devs, std::nullopt, m));
  devs = {device("d", "discrete", kGiB + 285000000)};
  EXPECT_TRUE(tts_should_use_gpu(std::nullopt, &devs, std::nullopt, m));
}

TEST_F(CapabilityTest, DescriptionAndReport) {
  Machine bare = posix(Platform::kLinux, 0, std::nullopt);
  // 0 RAM reads as unknown, and with no probe the GPU part says gfxsense unavailable.
  EXPECT_EQ(describe(bare), "RAM unknown; gfxsense unavailable");
  // 17,179,869,184 bytes is 16 GiB, printed as "16.0 GB".
  Machine m = posix(Platform::kLinux, 17179869184, std::nullopt);
  EXPECT_EQ(describe(m), "16.0 GB RAM; gfxsense unavailable");
  m.gpu = std::make_shared<FakeProbe>(std::vector<Json>{});
  EXPECT_EQ(describe(m), "16.0 GB RAM; 2 devices");

  const std::string heavy =
      " MB) does not fit any usable GPU, and CPU decode of a model this heavy is far slower than "
      "realtime (measured RTF 32) - using small.en\n";
  // After the header and gate lines there is one row per catalogue model. With an empty device
  // list on Linux the three heavy models are shown going to small.en with their MB size.
  EXPECT_EQ(diagnostic_report(m),
            "machine: 16.0 GB RAM; 2 devices\n"
            "gate applies on linux: True\n"
            "\n"
            "  tiny.en             tiny.en          tiny.en is small enough to run anywhere\n"
            "  base.en             base.en          base.en is small enough to run anywhere\n"
            "  small.en            small.en         small.en is small enough to run anywhere\n"
            "  medium.en        -> small.en         medium.en (514" +
                heavy + "  large-v3-turbo   -> small.en         large-v3-turbo (547" + heavy +
                "  large-v3         -> small.en         large-v3 (1031" + heavy);
  Machine mac = posix(Platform::kMacOS, 0, std::nullopt);
  // The gate line prints Python-style False for darwin.
  EXPECT_NE(diagnostic_report(mac).find("gate applies on darwin: False\n"), std::string::npos);
}

TEST_F(CapabilityTest, BuiltInProbeFitsByItsHeadroom) {
  auto probe = gfxsense();
  // The built-in probe must fit a model at exactly size × its headroom and refuse it one byte
  // below.
  ASSERT_TRUE(probe);
  const double h = probe->fit_headroom();
  ASSERT_GE(h, 1.0);
  const int64_t model = 1000000000;
  const auto need = static_cast<int64_t>(static_cast<double>(model) * h);
  EXPECT_TRUE(probe->model_fits(model, device("d", "discrete", need)));
  EXPECT_FALSE(probe->model_fits(model, device("d", "discrete", need - 1)));
  EXPECT_FALSE(probe->describe().empty());
}

}  // namespace
}  // namespace ostrel::capability
