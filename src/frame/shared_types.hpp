// The types every module of the package shares (functions, generators). The
// first module to load readies them and publishes them in a private module in
// sys.modules whose name carries the layout version; the others take them
// from there.
#pragma once

namespace vk {

inline constexpr const char kSharedModuleName[] = "_velkor_native_types_v3";

// Finds or publishes the shared types; false with an exception set.
bool load_shared_types();

}  // namespace vk
