// The conversion of a text in memory on a pool of threads
// (parallel_convert.cpp), as ConvertObjectText and WriteMobFile run it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "converter/mot2mob.h"
#include "mapped_text.h"

namespace mot2mob {

// How many threads convert a text of `size` bytes: the options' count (or
// one per core), but no more than the text has runs to hand out.
unsigned MotConversionThreads(uint64_t size, const MobConvertOptions* options);

// ConvertObjectText over a mapped file, whose pages are given back to the
// system once the conversion is past them.
MobFileResult ConvertMappedText(const MappedText& text, std::FILE* output, const MobConvertOptions* options);

}  // namespace mot2mob
