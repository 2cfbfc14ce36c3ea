/*
 * Holds the fixed table of quantization kinds and picks the kind that suits a model size and a
 * memory budget. Names, display tags and figures are all looked up by using the enum value as an
 * index, so the tables have to keep the enum's order. Both JSON readers share one template and
 * differ only in the lookup function they pass. select_quantization walks a preference list chosen
 * by priority and takes the first kind whose estimated size fits.
 */
#include "cluster/discovery/shard_optimization.hpp"

#include <algorithm>
#include <cctype>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane {

namespace {

// `name` is the text matched by from_name and written to JSON, while `display` is only for output.
// They differ for some kinds, such as "FP16" and "F16", so they cannot be swapped.
struct KindInfo {
  std::string_view name;
  std::string_view display;
  float memory_ratio;
  float quality_factor;
  float speed_factor;
};

// Indexed by QuantizationType::Kind.
constexpr std::array<KindInfo, QuantizationType::kCount> kKinds{{
    {"FP32", "F32", 1.0f, 1.0f, 1.0f},
    {"FP16", "F16", 0.5f, 0.999f, 2.0f},
    {"BF16", "BF16", 0.5f, 0.999f, 2.0f},
    {"INT8", "I8", 0.25f, 0.99f, 3.5f},
    {"Q8_0", "Q8_0", 0.25f, 0.99f, 3.5f},
    {"Q6_K", "Q6_K", 0.1875f, 0.98f, 4.0f},
    {"Q5_K_M", "Q5_K_M", 0.156f, 0.97f, 4.5f},
    {"Q5_K_S", "Q5_K_S", 0.156f, 0.965f, 4.5f},
    {"Q4_K_M", "Q4_K_M", 0.125f, 0.96f, 5.0f},
    {"Q4_K_S", "Q4_K_S", 0.125f, 0.95f, 6.0f},
    {"Q4_0", "Q4_0", 0.125f, 0.94f, 6.0f},
    {"Q3_K_M", "Q3_K_M", 0.094f, 0.90f, 7.0f},
    {"Q3_K_S", "Q3_K_S", 0.094f, 0.88f, 7.0f},
    {"Q2_K", "Q2_K", 0.0625f, 0.85f, 10.0f},
    {"Binary", "B1", 0.03125f, 0.75f, 15.0f},
}};

// Tested in this order, so that overlapping names resolve the same way
// everywhere: "bf16" must come before "f16", which every "bf16" contains.
struct Pattern {
  // Has to be lower case, because from_filename lowers its input before searching.
  std::string_view text;
  QuantizationType::Kind kind;
};
constexpr std::array<Pattern, 13> kPatterns{{
    {"q2_k", QuantizationType::Q2_K},
    {"q3_k_s", QuantizationType::Q3_K_S},
    {"q3_k_m", QuantizationType::Q3_K_M},
    {"q4_0", QuantizationType::Q4_0},
    {"q4_k_s", QuantizationType::Q4_K_S},
    {"q4_k_m", QuantizationType::Q4_K_M},
    {"q5_k_s", QuantizationType::Q5_K_S},
    {"q5_k_m", QuantizationType::Q5_K_M},
    {"q6_k", QuantizationType::Q6_K},
    {"q8_0", QuantizationType::Q8_0},
    {"f32", QuantizationType::FP32},
    {"bf16", QuantizationType::BF16},
    {"f16", QuantizationType::FP16},
}};

// Indexed by the numeric value of OptimizationPriority, and searched in reverse by
// optimization_priority_from_name, so the order must follow the enum declaration.
constexpr std::array<std::string_view, 4> kPriorityNames{"Speed", "Quality", "Balanced",
                                                         "MemoryEfficient"};

// The list used by Balanced and MemoryEfficient: the usual 4-bit kinds first,
// then smaller, then larger.
constexpr std::array<QuantizationType::Kind, 10> kBalancedCandidates{
    QuantizationType::Q4_K_M, QuantizationType::Q4_K_S, QuantizationType::Q4_0,
    QuantizationType::Q5_K_M, QuantizationType::Q3_K_M, QuantizationType::Q2_K,
    QuantizationType::Q6_K,   QuantizationType::Q8_0,   QuantizationType::FP16,
    QuantizationType::FP32,
};

const KindInfo& info(QuantizationType type) { return kKinds[static_cast<std::size_t>(type)]; }

// Reads a unit variant: "Name" or {"Name": null}. `lookup` maps a name to the
// variant, or to nothing for an unknown one.
template <class T, class Lookup>
p2p::Result<T> read_unit_variant(const nlohmann::json& value, std::string_view what,
                                 Lookup lookup) {
  // Points into `value` itself, either at its string or at its object key, so no copy is made and
  // it stays valid for the whole call.
  const std::string* name = nullptr;
  if (value.is_string()) {
    name = value.get_ptr<const std::string*>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = &value.begin().key();
  } else {
    return p2p::make_error("invalid type for " + std::string(what) + ": expected a variant name");
  }
  // Both accepted forms meet here: "Q4_0" and {"Q4_0": null} give the same variant, while {"Q4_0":
  // 1} has already been refused above.
  if (auto found = lookup(*name)) return *found;
  return p2p::make_error("unknown variant \"" + *name + "\" of " + std::string(what));
}

}  // namespace

std::optional<QuantizationType> QuantizationType::from_filename(std::string_view text) {
  std::string lower(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 127 would be where char is signed.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const Pattern& p : kPatterns) {
    // A match anywhere in the text counts, and the first pattern in table order wins, not the
    // first in the text. "model-f16-q4_0.gguf" therefore gives Q4_0.
    if (lower.find(p.text) != std::string::npos) return QuantizationType(p.kind);
  }
  return std::nullopt;
}

// Written out by hand, so a new kind must be inserted here as well as in the enum, kCount and
// kKinds.
std::array<QuantizationType, QuantizationType::kCount> QuantizationType::all_by_quality() {
  return {FP32, FP16, BF16, INT8, Q8_0, Q6_K, Q5_K_M, Q5_K_S,
          Q4_K_M, Q4_K_S, Q4_0, Q3_K_M, Q3_K_S, Q2_K, Binary};
}

// Reversing works because speed_factor never falls as the quality order goes down. Kinds of equal
// speed come out with the lower quality first, for example Q3_K_S before Q3_K_M.
std::array<QuantizationType, QuantizationType::kCount> QuantizationType::all_by_speed() {
  auto order = all_by_quality();
  std::reverse(order.begin(), order.end());
  return order;
}

std::string_view QuantizationType::name() const { return info(*this).name; }
std::string_view QuantizationType::display() const { return info(*this).display; }
float QuantizationType::memory_ratio() const { return info(*this).memory_ratio; }
float QuantizationType::quality_factor() const { return info(*this).quality_factor; }
float QuantizationType::speed_factor() const { return info(*this).speed_factor; }

std::optional<QuantizationType> QuantizationType::from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    // The table position is converted straight back into a Kind, which holds only while kKinds
    // follows the enum order.
    if (kKinds[i].name == name) return QuantizationType(static_cast<Kind>(i));
  }
  return std::nullopt;
}

nlohmann::json QuantizationType::to_json() const { return std::string(name()); }

p2p::Result<QuantizationType> QuantizationType::from_json(const nlohmann::json& value) {
  return read_unit_variant<QuantizationType>(value, "QuantizationType", from_name);
}

std::ostream& operator<<(std::ostream& out, QuantizationType type) {
  return out << type.display();
}

std::string_view to_string(OptimizationPriority priority) {
  return kPriorityNames[static_cast<std::size_t>(priority)];
}

std::optional<OptimizationPriority> optimization_priority_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kPriorityNames.size(); ++i) {
    if (kPriorityNames[i] == name) return static_cast<OptimizationPriority>(i);
  }
  return std::nullopt;
}

nlohmann::json to_json(OptimizationPriority priority) { return std::string(to_string(priority)); }

p2p::Result<OptimizationPriority> optimization_priority_from_json(const nlohmann::json& value) {
  return read_unit_variant<OptimizationPriority>(value, "OptimizationPriority",
                                                 optimization_priority_from_name);
}

std::ostream& operator<<(std::ostream& out, OptimizationPriority priority) {
  return out << to_string(priority);
}

// A 7-billion model has a full size of 28000. With 16000 available, Quality rejects FP32 and takes
// FP16 at 14000. With 3000 available, Balanced rejects the 4-bit kinds at 3500 and Q5_K_M at 4368,
// then takes Q3_K_M at 2632.
QuantizationType select_quantization(float model_params_billions, std::uint64_t available_memory_mb,
                                     OptimizationPriority priority) {
  // A billion parameters counts as 1000 MiB-units, 4 bytes each at full size.
  // Kept in 32-bit floats so that borderline fits are decided the same way on
  // every node.
  const float full_size = model_params_billions * 1000.0f * 4.0f;
  // A float holds whole numbers exactly only up to 16777216, so larger memory figures are rounded
  // here.
  const float available = static_cast<float>(available_memory_mb);
  auto fits = [&](QuantizationType type) {
    // An exact fit is accepted. Nothing is added for context or other run-time memory, so a caller
    // that needs headroom must subtract it from the available figure.
    const float needed = full_size * type.memory_ratio();
    return needed <= available;
  };

  switch (priority) {
    case OptimizationPriority::Speed:
      // Starts with Binary, which has the smallest ratio of all; if that does not fit, no later
      // kind does for a positive model size.
      for (QuantizationType type : QuantizationType::all_by_speed()) {
        if (fits(type)) return type;
      }
      break;
    case OptimizationPriority::Quality:
      for (QuantizationType type : QuantizationType::all_by_quality()) {
        if (fits(type)) return type;
      }
      break;
    case OptimizationPriority::Balanced:
    case OptimizationPriority::MemoryEfficient:
      // Binary and INT8 are not in this list, so these two priorities never return them.
      for (QuantizationType::Kind kind : kBalancedCandidates) {
        if (fits(kind)) return kind;
      }
      break;
  }
  // Reached when no candidate fits, so a Q2_K result is no proof that the model fits. With 800
  // available, a 7-billion model still gets Q2_K although it needs 1750.
  return QuantizationType::Q2_K;
}

}  // namespace corvane
