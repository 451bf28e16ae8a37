// libzip, opened the first time a trace bundle is written rather than when the program starts:
// it links the whole of libcrypto, whose loading alone costs more than the rest of a start of
// `vesk --version`, and only the bundle export uses it.
#pragma once

#include <zip.h>

#include <string>

namespace vesk::log::zip {

// The library's functions this program calls, resolved from the loaded library.
struct Api {
  zip_t* (*open)(const char* path, int flags, int* errorp);
  int (*close)(zip_t* archive);
  void (*discard)(zip_t* archive);
  const char* (*strerror)(zip_t* archive);
  void (*error_init_with_code)(zip_error_t* error, int code);
  const char* (*error_strerror)(zip_error_t* error);
  void (*error_fini)(zip_error_t* error);
  zip_source_t* (*source_buffer)(zip_t* archive, const void* data, zip_uint64_t len, int freep);
  void (*source_free)(zip_source_t* source);
  zip_int64_t (*file_add)(zip_t* archive, const char* name, zip_source_t* source,
                          zip_flags_t flags);
  int (*set_file_compression)(zip_t* archive, zip_uint64_t index, zip_int32_t method,
                              zip_uint32_t level);
  int (*file_set_mtime)(zip_t* archive, zip_uint64_t index, time_t mtime, zip_flags_t flags);
  int (*file_set_external_attributes)(zip_t* archive, zip_uint64_t index, zip_flags_t flags,
                                      zip_uint8_t opsys, zip_uint32_t attributes);
};

// The shared object opened: the run-time name of the library the headers describe.
inline constexpr const char* kLibraryName = "libzip.so.4";

// Opens the library and resolves every function once per process; later calls return the
// same answer. Null when that failed, with `why` (when given) saying what was missing.
const Api* api(std::string* why = nullptr);

}  // namespace vesk::log::zip
