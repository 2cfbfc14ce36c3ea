/*
 * Pairs a model path with a name without touching the disk; each is_loaded call checks the path
 * again and loads nothing.
 */
#include "cluster/inference/llama_inference.hpp"

#include "cluster/common/file_checks.hpp"

namespace corvane {

LlamaInferenceEngine LlamaInferenceEngine::create(std::filesystem::path model_path,
                                                  std::string model_name) {
  return LlamaInferenceEngine{std::move(model_path), std::move(model_name)};
}

bool LlamaInferenceEngine::is_loaded() const {
  return has_readable_metadata(model_path);
}

}  // namespace corvane
