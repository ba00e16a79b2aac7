// Windows file helpers that the output backend and mot2mob's input side
// share: the system's words for an error code, paths in the form the file
// calls take at any length, and the kind of a handle that is no disk file.
// Windows builds only.
#pragma once

#ifdef _WIN32

#include <cstdio>
#include <string>

namespace platform::win32 {

// The system's text for an error code, without the final period and line end
// ("error N" when the system has none).
std::string ErrorText(unsigned long code);

// `name` in the folder `dir` ("C:" and a trailing separator taken as they are).
std::wstring Join(const std::wstring& dir, const std::wstring& name);

// The path in the form the file calls take at any length: a path whose full
// form, with `room` characters to spare for a name beside it, reaches
// MAX_PATH is given absolute with the "\\?\" prefix, which lifts the limit.
// Other paths, device paths ("\\.\") and prefixed ones are left as they are.
std::wstring LongPathForm(const std::wstring& path, size_t room);

// What a handle of the file type `type` (GetFileType) is, in words, for one
// that is not a disk file: "a character device", "a pipe", else "not a
// regular file".
const char* HandleKind(unsigned long type);

// 16 random lower-case letters and digits for a temporary file's name, from
// the system's generator; false when it gives none.
bool RandomPart(std::wstring& out);

// A C stream on the file `handle` (a HANDLE), opened with the C runtime's
// `flags` (_O_RDONLY | _O_BINARY, ...) and `mode` ("rb", ...). The handle is
// the stream's from then on: null when the C runtime refuses it, the handle
// closed.
std::FILE* StreamOn(void* handle, int flags, const char* mode);

}  // namespace platform::win32

#endif
