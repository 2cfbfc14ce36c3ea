#pragma once
// A small handle naming a model file that inference runs on.

#include <filesystem>
#include <string>

namespace corvane {

struct LlamaInferenceEngine {
  std::filesystem::path model_path;
  std::string model_name;

  static LlamaInferenceEngine create(std::filesystem::path model_path, std::string model_name);

  // True while the model file (or whatever is at its path) can be looked at.
  bool is_loaded() const;
};

}  // namespace corvane
