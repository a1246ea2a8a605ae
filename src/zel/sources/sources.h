// Package sources: model source kinds and the two source build specifications.
#pragma once

#include <cstdint>

namespace vezor::sources {

// The kind of a model source.
enum class ModelSourceType : int64_t {};

struct ModelSourceBuildSpec {};
struct ModelRefBuildSpec {};

}  // namespace vezor::sources
