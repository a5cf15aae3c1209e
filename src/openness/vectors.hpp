// The vector instructions the openness kernels use: the processor's best unless limited. The
// results are the same at every level; only the speed differs.
#pragma once

namespace morlan {

enum class Vectors { none, avx2, avx512 };
Vectors processor_vectors();
Vectors vectors();
void limit_vectors(Vectors most);  // at most this level, and never above the processor's
const char* vectors_name(Vectors level);

}  // namespace morlan
