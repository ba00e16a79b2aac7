// The conversion of a text in memory on a pool of threads
// (parallel_convert.cpp), as ConvertObjectText and WriteMobFile run it.
#ifndef CONVERTER_PARALLEL_CONVERT_H
#define CONVERTER_PARALLEL_CONVERT_H

#include <cstdio>

#include "converter/mot2mob.h"
#include "mapped_text.h"

// ConvertObjectText over a mapped file, whose pages are given back to the
// system once the conversion is past them.
MobFileResult ConvertMappedText(const MappedText& text, std::FILE* output, const MobConvertOptions* options);

#endif  // CONVERTER_PARALLEL_CONVERT_H
