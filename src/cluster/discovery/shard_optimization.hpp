#pragma once
// The catalogue of GGUF quantization kinds: how each is recognised in a file
// name, its fixed memory / quality / speed figures, the two preference orders,
// and the choice of a kind that fits a node's memory.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "libp2p/core/result.hpp"

namespace corvane {

class QuantizationType {
 public:
  // Declaration order is the quality order, best first; it is also the
  // index into the per-kind tables.
  enum Kind : std::uint8_t {
    FP32,
    FP16,
    BF16,
    INT8,
    Q8_0,
    Q6_K,
    Q5_K_M,
    Q5_K_S,
    Q4_K_M,
    Q4_K_S,
    Q4_0,
    Q3_K_M,
    Q3_K_S,
    Q2_K,
    Binary,
  };
  static constexpr std::size_t kCount = 15;

  constexpr QuantizationType(Kind kind) : kind_(kind) {}  // NOLINT: implicit by design
  constexpr operator Kind() const { return kind_; }       // allows switch and ==

  // Recognises a kind in a file name or setting text, case-insensitively.
  // INT8 and Binary have no pattern and are never produced.
  static std::optional<QuantizationType> from_filename(std::string_view text);
  // Best quality first (declaration order).
  static std::array<QuantizationType, kCount> all_by_quality();
  // Fastest first: the exact reverse of all_by_quality.
  static std::array<QuantizationType, kCount> all_by_speed();

  // The variant name, which is also the JSON text ("Q4_K_M", "FP16", "Binary").
  std::string_view name() const;
  // The display text: the upper-case short tag ("F16", "I8", "B1").
  std::string_view display() const;

  float memory_ratio() const;    // size relative to 32-bit floats
  float quality_factor() const;  // relative output quality, 1.0 for FP32
  float speed_factor() const;    // relative inference speed, 1.0 for FP32

  // Looks a kind up by its exact (case-sensitive) variant name.
  static std::optional<QuantizationType> from_name(std::string_view name);

  nlohmann::json to_json() const;
  // Accepts the variant name as a JSON string, or an object whose only key is
  // the variant name with null as its value.
  static p2p::Result<QuantizationType> from_json(const nlohmann::json& value);

 private:
  Kind kind_;
};

// Writes the display text.
std::ostream& operator<<(std::ostream& out, QuantizationType type);

// How a quantization is chosen or replicas are ranked.
enum class OptimizationPriority : std::uint8_t { Speed, Quality, Balanced, MemoryEfficient };

std::string_view to_string(OptimizationPriority priority);
std::ostream& operator<<(std::ostream& out, OptimizationPriority priority);
std::optional<OptimizationPriority> optimization_priority_from_name(std::string_view name);
nlohmann::json to_json(OptimizationPriority priority);
// Same accepted forms as QuantizationType::from_json.
p2p::Result<OptimizationPriority> optimization_priority_from_json(const nlohmann::json& value);

// Picks the first kind of the priority's candidate list whose size fits the
// available memory; Q2_K when none fits. The model size is in billions of
// parameters, the memory in MiB; the arithmetic is done in 32-bit floats.
QuantizationType select_quantization(float model_params_billions, std::uint64_t available_memory_mb,
                                     OptimizationPriority priority);

}  // namespace corvane
