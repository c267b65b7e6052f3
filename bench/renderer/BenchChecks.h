// The renderer bench's check: the engines on the same noise must agree.
#pragma once

#include "bench/renderer/FftwLibrary.h"

namespace rendererbench {

// The engines on the same noise: the anchors (those on the widest FFTW too) must
// agree with each other, and the renderer with them H samples later, scaled by
// 44100 / rate. Returns false and says where when they do not.
bool checkCase(int rate, int block, int count, unsigned flags, const Fftw& widest);

} // namespace rendererbench
