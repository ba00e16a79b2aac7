// The binary object writer's run, in steps, for the conversions of
// mob_writer.cpp and parallel_convert.cpp. One output at a time; records come
// through WriteMobObject between WriteTable and Finish.
#ifndef CONVERTER_MOB_OUTPUT_H
#define CONVERTER_MOB_OUTPUT_H

#include <cstdint>
#include <cstdio>
#include <memory>

#include "converter/mot2mob.h"
#include "mapped_text.h"

namespace mobout {

// Starts the output (empty, binary, seekable) with the version word. With
// `behind`, the writes to the file are made by a thread of their own.
void Begin(std::FILE* output, bool behind);

// Writes the object count N and N zero table entries; false when that failed
// or the table would reach beyond what an offset can address.
bool WriteTable(uint64_t n);

// The output has not failed.
bool Ok();

// A record encoded away from the writer, as WriteMobObject writes it: its
// length, and its bytes with an empty name (out: RecordBytes bytes). Any
// thread may encode.
std::size_t RecordBytes(const ParsedObject* object);
void EncodeRecord(const ParsedObject* object, unsigned char* out);

// Names an encoded record and writes it as WriteMobObject would; `owner`
// keeps the bytes alive until they are written.
void WriteEncodedRecord(const char* name, unsigned char* record, std::size_t bytes,
                        const std::shared_ptr<const void>& owner);

// Ends the output: when `complete`, writes the table entries still pending,
// patches the object count and flushes. Fills result's write, io_errno and
// records.
void Finish(bool complete, MobFileResult* result);

}  // namespace mobout

// ConvertObjectText over a mapped file, whose pages are given back to the
// system once the conversion is past them.
MobFileResult ConvertMappedText(const MappedText& text, std::FILE* output, const MobConvertOptions* options);

#endif  // CONVERTER_MOB_OUTPUT_H
