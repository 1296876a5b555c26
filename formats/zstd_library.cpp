// The zstd functions the code calls, each forwarding to libzstd.so.1's own, which is loaded
// and looked up on first use.
//
// Until the library is loaded, or when it cannot be, no stub crashes: each returns what the
// library returns on failure (an error code, a null context), and ZSTD_getErrorName then
// names why the library is missing. The definitions are hidden, so that the library, which
// may look its own functions up in the process's global scope, never finds these instead.
#include "formats/zstd_library.h"

#define ZSTDLIB_VISIBLE __attribute__((visibility("hidden")))
#define ZSTDERRORLIB_VISIBLE __attribute__((visibility("hidden")))
#define ZSTD_STATIC_LINKING_ONLY // the stubs of the functions of zstd's advanced interface
#include <array>
#include <cstddef>
#include <dlfcn.h>
#include <string>
#include <zstd.h>
#include <zstd_errors.h>

// Every zstd function the code calls: its name, result, parameters, the arguments it passes
// on, and what its stub returns without the library (what the library returns on failure).
// The stubs below and the load's check that the library has every one of them are made from
// this one list.
// clang-format off
#define BUNDLER_ZSTD_FUNCTIONS(X) \
  X(ZSTD_isError, unsigned, (size_t code), (code), code > static_cast<size_t>(-ZSTD_error_maxCode)) \
  X(ZSTD_getErrorName, const char*, (size_t code), (code), support::library().failure.c_str()) \
  X(ZSTD_getErrorCode, ZSTD_ErrorCode, (size_t functionResult), (functionResult), ZSTD_error_GENERIC) \
  X(ZSTD_minCLevel, int, (void), (), 0) \
  X(ZSTD_maxCLevel, int, (void), (), 0) \
  X(ZSTD_compressBound, size_t, (size_t srcSize), (srcSize), 0) \
  X(ZSTD_getCParams, ZSTD_compressionParameters, (int compressionLevel, unsigned long long estimatedSrcSize, size_t dictSize), (compressionLevel, estimatedSrcSize, dictSize), ZSTD_compressionParameters{}) \
  X(ZSTD_cParam_getBounds, ZSTD_bounds, (ZSTD_cParameter cParam), (cParam), (ZSTD_bounds{failedCall, 0, 0})) \
  X(ZSTD_createCCtx, ZSTD_CCtx*, (void), (), nullptr) \
  X(ZSTD_freeCCtx, size_t, (ZSTD_CCtx* cctx), (cctx), 0) \
  X(ZSTD_CCtx_reset, size_t, (ZSTD_CCtx* cctx, ZSTD_ResetDirective reset), (cctx, reset), failedCall) \
  X(ZSTD_CCtx_setParameter, size_t, (ZSTD_CCtx* cctx, ZSTD_cParameter param, int value), (cctx, param, value), failedCall) \
  X(ZSTD_CCtx_setPledgedSrcSize, size_t, (ZSTD_CCtx* cctx, unsigned long long pledgedSrcSize), (cctx, pledgedSrcSize), failedCall) \
  X(ZSTD_CCtx_refPrefix, size_t, (ZSTD_CCtx* cctx, const void* prefix, size_t prefixSize), (cctx, prefix, prefixSize), failedCall) \
  X(ZSTD_compress2, size_t, (ZSTD_CCtx* cctx, void* dst, size_t dstCapacity, const void* src, size_t srcSize), (cctx, dst, dstCapacity, src, srcSize), failedCall) \
  X(ZSTD_compressStream2, size_t, (ZSTD_CCtx* cctx, ZSTD_outBuffer* output, ZSTD_inBuffer* input, ZSTD_EndDirective endOp), (cctx, output, input, endOp), failedCall) \
  X(ZSTD_createDCtx, ZSTD_DCtx*, (void), (), nullptr) \
  X(ZSTD_freeDCtx, size_t, (ZSTD_DCtx* dctx), (dctx), 0) \
  X(ZSTD_DCtx_reset, size_t, (ZSTD_DCtx* dctx, ZSTD_ResetDirective reset), (dctx, reset), failedCall) \
  X(ZSTD_DCtx_setParameter, size_t, (ZSTD_DCtx* dctx, ZSTD_dParameter param, int value), (dctx, param, value), failedCall) \
  X(ZSTD_DCtx_refPrefix, size_t, (ZSTD_DCtx* dctx, const void* prefix, size_t prefixSize), (dctx, prefix, prefixSize), failedCall) \
  X(ZSTD_decompressDCtx, size_t, (ZSTD_DCtx* dctx, void* dst, size_t dstCapacity, const void* src, size_t srcSize), (dctx, dst, dstCapacity, src, srcSize), failedCall) \
  X(ZSTD_decompress_usingDDict, size_t, (ZSTD_DCtx* dctx, void* dst, size_t dstCapacity, const void* src, size_t srcSize, const ZSTD_DDict* ddict), (dctx, dst, dstCapacity, src, srcSize, ddict), failedCall) \
  X(ZSTD_createDDict_advanced, ZSTD_DDict*, (const void* dict, size_t dictSize, ZSTD_dictLoadMethod_e dictLoadMethod, ZSTD_dictContentType_e dictContentType, ZSTD_customMem customMem), (dict, dictSize, dictLoadMethod, dictContentType, customMem), nullptr) \
  X(ZSTD_freeDDict, size_t, (ZSTD_DDict* ddict), (ddict), 0) \
  X(ZSTD_decompressStream, size_t, (ZSTD_DStream* zds, ZSTD_outBuffer* output, ZSTD_inBuffer* input), (zds, output, input), failedCall) \
  X(ZSTD_getFrameHeader, size_t, (ZSTD_frameHeader* zfhPtr, const void* src, size_t srcSize), (zfhPtr, src, srcSize), failedCall) \
  X(ZSTD_getFrameContentSize, unsigned long long, (const void* src, size_t srcSize), (src, srcSize), ZSTD_CONTENTSIZE_ERROR) \
  X(ZSTD_findFrameCompressedSize, size_t, (const void* src, size_t srcSize), (src, srcSize), failedCall)
// clang-format on

namespace support {
namespace {

std::string versionText(unsigned version) {
  return std::to_string(version / 10000) + "." + std::to_string(version / 100 % 100) + "." +
         std::to_string(version % 100);
}

enum class Function : std::size_t {
#define BUNDLER_ZSTD_ENUMERATOR(name, ...) name,
  BUNDLER_ZSTD_FUNCTIONS(BUNDLER_ZSTD_ENUMERATOR)
#undef BUNDLER_ZSTD_ENUMERATOR
      count
};

constexpr std::array<const char*, static_cast<std::size_t>(Function::count)> functionNames{
#define BUNDLER_ZSTD_NAME(name, ...) #name,
    BUNDLER_ZSTD_FUNCTIONS(BUNDLER_ZSTD_NAME)
#undef BUNDLER_ZSTD_NAME
};

struct Library {
  void* handle = nullptr;
  // The library's function for each Function, all found when it was loaded.
  std::array<void*, static_cast<std::size_t>(Function::count)> functions{};
  // Why the library cannot be used; empty once it is loaded.
  std::string failure;
};

Library open() {
  Library library;
  const auto unusable = [&](std::string why) {
    library.failure = std::string("compressed bundles need ") + zstdLibraryName +
                      ", which cannot be loaded: " + why;
    return library;
  };
  void* handle = dlopen(zstdLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr)
    return unusable(dlerror());
  // The functions of zstd's advanced interface that the stubs forward to may change between
  // versions of the library: one older than the headers may lack them.
  const auto version = reinterpret_cast<unsigned (*)()>(dlsym(handle, "ZSTD_versionNumber"));
  if (version == nullptr) {
    std::string why = dlerror();
    dlclose(handle);
    return unusable(std::move(why));
  }
  if (const unsigned found = version();
      found / 10000 != ZSTD_VERSION_MAJOR || found < ZSTD_VERSION_NUMBER) {
    dlclose(handle);
    return unusable("it is zstd " + versionText(found) + ", and this program needs " +
                    versionText(ZSTD_VERSION_NUMBER) + " or a later " +
                    std::to_string(ZSTD_VERSION_MAJOR) + ".x");
  }
  // Every function is looked up now, so that a library that lacks one is refused here, with
  // its name, rather than failing later as if the data were damaged.
  for (std::size_t i = 0; i < functionNames.size(); ++i) {
    library.functions[i] = dlsym(handle, functionNames[i]);
    if (library.functions[i] == nullptr) {
      dlclose(handle);
      library.functions = {};
      return unusable(std::string("it has no function ") + functionNames[i]);
    }
  }
  library.handle = handle;
  return library;
}

// Loaded on first use; a function-local static, so threads that start compressing at the
// same time load it once.
const Library& library() {
  static const Library loaded = open();
  return loaded;
}

// What each failing stub returns where the library returns a size or an error code: zstd's
// own generic error.
constexpr std::size_t failedCall = static_cast<std::size_t>(-ZSTD_error_GENERIC);

} // namespace

Error loadZstd() {
  const Library& loaded = library();
  if (loaded.handle == nullptr)
    return makeStringError(loaded.failure);
  return Error::success();
}

} // namespace support

using support::failedCall;

// The stubs: each calls the library's function, or returns what the library returns on
// failure when the library is missing.
#define BUNDLER_ZSTD_STUB(name, result, parameters, arguments, failed)                             \
  result name parameters {                                                                         \
    const support::Library& loaded = support::library();                                           \
    if (loaded.handle == nullptr)                                                                  \
      return failed;                                                                               \
    return reinterpret_cast<decltype(&name)>(                                                      \
        loaded.functions[static_cast<std::size_t>(support::Function::name)]) arguments;            \
  }
BUNDLER_ZSTD_FUNCTIONS(BUNDLER_ZSTD_STUB)
#undef BUNDLER_ZSTD_STUB
