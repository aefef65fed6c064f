// The hardware gate of the local models: physical memory (total and available now),
// whether a model role may load a model of a given size into free memory, the reader
// model's idle span, and the GPU side of the voice feature (device choice, speech
// model choice, speech output and live preview on the GPU, a one-line description of
// the machine and a diagnostic report).
//
// Every reading comes from a Machine: the host's by default, an injected one in
// tests, so each platform's branch can be exercised anywhere. Nothing is cached: each
// call reads the operating system (and the environment variables
// OSTREL_FORCE_VULKAN_PROBE, OSTREL_ALLOW_INTEGRATED_GPU) again. No shared state; safe
// for concurrent use as far as the GPU probe's own calls are.
//
// Unknown figures never block anything: total memory 0 and available memory nullopt
// mean "unknown", and an unknown available figure admits every role.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json_fwd.hpp"
#include "realms/realms.hpp"

namespace ostrel::capability {

// ---- Machine ------------------------------------------------------------------------

// The two fields read of the Windows memory status record.
struct MemStatus {
  uint64_t total_phys = 0;
  uint64_t avail_phys = 0;
};

// A GPU probe: lists the devices as records holding at least "type" ("discrete",
// "integrated", "virtual", "other" or "cpu") and "device_local_bytes" (integer).
// Any call may throw; the functions below say what becomes of it.
class GpuProbe {
 public:
  virtual ~GpuProbe() = default;
  virtual std::vector<Json> probe_devices() const = 0;
  // True when a model of model_bytes fits on device.
  virtual bool model_fits(int64_t model_bytes, const Json& device) const = 0;
  // One line describing the GPUs.
  virtual std::string describe() const = 0;
  // Factor applied to a speech model's size when computing the memory left beside it.
  virtual double fit_headroom() const = 0;
};

// What the probes read. An empty function is a call that cannot be made, and each
// may return nullopt for a call that reports failure.
struct Machine {
  realms::Platform platform = realms::Platform::kLinux;
  // Windows GlobalMemoryStatusEx.
  std::function<std::optional<MemStatus>()> memory_status;
  // POSIX sysconf(_SC_PAGE_SIZE) and sysconf(_SC_PHYS_PAGES).
  std::function<std::optional<int64_t>()> page_size;
  std::function<std::optional<int64_t>()> phys_pages;
  // Elsewhere than Windows: the memory that processes can be given at once without
  // swapping (Linux MemAvailable, macOS free plus inactive pages).
  std::function<std::optional<int64_t>()> available_memory;
  // nullptr when no GPU probe is present.
  std::shared_ptr<const GpuProbe> gpu;
};

// This computer, with the built-in probe gfxsense(); built once.
const Machine& host();

// Our own GPU probe: devices whose kernel driver reports their own memory
// (Linux DRM cards with mem_info_vram_total); no device otherwise. A device with at
// least 2 GiB of its own memory counts as discrete, a smaller one as integrated.
std::shared_ptr<const GpuProbe> gfxsense();

// "win32", "darwin", else the system's lower-case name ("linux").
std::string platform_id(realms::Platform platform);

// ---- Memory -----------------------------------------------------------------------------

inline constexpr double MEMORY_RUNTIME_OVERHEAD = 1.6;
inline constexpr int64_t MEMORY_HEADROOM_BYTES = 1610612736;  // 1.5 GiB
inline constexpr double READER_IDLE_SCARCE_SEC = 120.0;
inline constexpr double READER_IDLE_SEC = 900.0;

// Total physical memory in bytes; 0 when unknown. Never throws.
int64_t system_ram_bytes(const Machine& m = host());
// Physical memory available now; nullopt when unknown (0 is a reading). Never throws.
std::optional<int64_t> available_ram_bytes(const Machine& m = host());

struct IdleSpans {
  double reader = READER_IDLE_SEC;  // seconds
};
// The reader's idle span: READER_IDLE_SCARCE_SEC when available memory (probed when
// not given) is known and below 2 x MEMORY_HEADROOM_BYTES, else READER_IDLE_SEC.
IdleSpans memory_idle_spans(std::optional<int64_t> available = std::nullopt,
                            const Machine& m = host());

// The verdict for loading one model role.
struct RoleAdmission {
  bool allowed = true;
  std::string reason;                // empty when allowed
  int64_t need = 0;                  // model estimate plus headroom; 0 for embed
  std::optional<int64_t> available;  // the figure the decision used; nullopt unknown
};
// {"allowed", "reason", "need", "available"} when allowed; "reason" last when refused.
Json to_json(const RoleAdmission& a);

// Whether role may load a model file of gguf_bytes (0 or nullopt: size unknown) into
// the available memory (probed when not given). The role "embed" is always admitted
// without a probe. Refusal reason: "<role> skipped: needs ~<GB> GB free (model +
// headroom)".
RoleAdmission memory_role_allowed(const std::string& role, std::optional<int64_t> gguf_bytes,
                                  std::optional<int64_t> available = std::nullopt,
                                  const Machine& m = host());

// ---- GPU fit and speech models --------------------------------------------------------

// Speech models, lightest first (the order fallbacks are tried in).
using SpeechCatalog = std::vector<std::pair<std::string, int64_t>>;
const SpeechCatalog& MODEL_BYTES();
inline constexpr const char* CPU_FALLBACK = "small.en";
inline constexpr int64_t HOST_RESERVE_BYTES = 3221225472;     // 3 GiB
inline constexpr int64_t TTS_GPU_RESERVE_BYTES = 1073741824;  // 1 GiB
inline constexpr int64_t PREVIEW_MIN_SPARE_BYTES = 1073741824;
// Models too slow to decode on the CPU in real time.
bool gpu_only_model(const std::string& key);

// Whether the gate applies: everywhere but macOS, where OSTREL_FORCE_VULKAN_PROBE
// set to anything non-empty forces it.
bool gate_applies(const Machine& m = host());

// The device a model of model_bytes (0: no fit test) should run on: discrete devices,
// plus integrated and virtual ones when allowed (allow_integrated, else
// OSTREL_ALLOW_INTEGRATED_GPU neither empty nor "0"), that the probe says it fits on;
// the best type first, then the most memory, then the given order. devices nullptr:
// ask the probe. nullopt when there is no probe or no such device.
// Throws what the probe throws, and std::invalid_argument for a device record that is
// not an object or, when usable, lacks a numeric device_local_bytes.
std::optional<Json> pick_device(int64_t model_bytes = 0, const std::vector<Json>* devices = nullptr,
                                std::optional<bool> allow_integrated = std::nullopt,
                                const Machine& m = host());
// pick_device found a device; false on any error. Never throws.
bool fits_on_gpu(int64_t model_bytes, const std::vector<Json>* devices = nullptr,
                 std::optional<bool> allow_integrated = std::nullopt, const Machine& m = host());

// (chosen model key, reason). catalog nullptr or empty: MODEL_BYTES(). ram_bytes
// nullopt: system_ram_bytes(). Throws std::out_of_range when the CPU choice needs the
// size of a fallback the catalogue lacks.
std::pair<std::string, std::string> pick_dictation_model(
    const std::string& preferred, const std::vector<Json>* devices = nullptr,
    std::optional<int64_t> ram_bytes = std::nullopt, const SpeechCatalog* catalog = nullptr,
    std::optional<bool> allow_integrated = std::nullopt, const Machine& m = host());

// Whether speech output may use the GPU beside the dictation model (nullopt or empty:
// CPU_FALLBACK). Never throws.
bool tts_should_use_gpu(const std::optional<std::string>& dictation_key = std::nullopt,
                        const std::vector<Json>* devices = nullptr,
                        std::optional<bool> allow_integrated = std::nullopt,
                        const Machine& m = host());
// Whether a live dictation preview is viable on the GPU. Never throws.
bool live_preview_viable(const std::optional<std::string>& dictation_key = std::nullopt,
                         const std::vector<Json>* devices = nullptr,
                         std::optional<bool> allow_integrated = std::nullopt,
                         const Machine& m = host());

// "<GB> GB RAM; <GPU line>", with "RAM unknown" and "gfxsense unavailable" for what is
// missing.
std::string describe(const Machine& m = host());
// The diagnostic report: the machine line, whether the gate applies, and the speech
// model choice for each model, one line each ending in "\n".
std::string diagnostic_report(const Machine& m = host());

}  // namespace ostrel::capability
