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
#include <zstd.h>
#include <zstd_errors.h>

#include <dlfcn.h>
#include <string>

namespace support {
namespace {

std::string versionText(unsigned version) {
  return std::to_string(version / 10000) + "." + std::to_string(version / 100 % 100) + "." +
         std::to_string(version % 100);
}

struct Library {
  void* handle = nullptr;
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

// Calls the library's function of the stub `Stub` (named `name`), looked up once, or returns
// `failed` when the library or the function is missing.
template <auto Stub> struct Forward;
template <class Result, class... Arguments, Result (*Stub)(Arguments...)>
struct Forward<Stub> {
  static Result call(const char* name, Result failed, Arguments... arguments) {
    using Function = Result (*)(Arguments...);
    static const Function real =
        library().handle == nullptr
            ? nullptr
            : reinterpret_cast<Function>(dlsym(library().handle, name));
    return real != nullptr ? real(arguments...) : failed;
  }
};

} // namespace

Error loadZstd() {
  const Library& loaded = library();
  if (loaded.handle == nullptr)
    return makeStringError(loaded.failure);
  return Error::success();
}

} // namespace support

using support::Forward;
using support::failedCall;

// The stubs, one per zstd function the code calls: __func__ names the function to look up.

unsigned ZSTD_isError(size_t code) {
  // What the library itself answers: error codes are the last values of size_t.
  return Forward<&ZSTD_isError>::call(__func__, code > static_cast<size_t>(-ZSTD_error_maxCode),
                                      code);
}

const char* ZSTD_getErrorName(size_t code) {
  return Forward<&ZSTD_getErrorName>::call(__func__, support::library().failure.c_str(), code);
}

ZSTD_ErrorCode ZSTD_getErrorCode(size_t functionResult) {
  return Forward<&ZSTD_getErrorCode>::call(__func__, ZSTD_error_GENERIC, functionResult);
}

int ZSTD_minCLevel(void) {
  return Forward<&ZSTD_minCLevel>::call(__func__, 0);
}

int ZSTD_maxCLevel(void) {
  return Forward<&ZSTD_maxCLevel>::call(__func__, 0);
}

size_t ZSTD_compressBound(size_t srcSize) {
  return Forward<&ZSTD_compressBound>::call(__func__, 0, srcSize);
}

ZSTD_compressionParameters ZSTD_getCParams(int compressionLevel,
                                           unsigned long long estimatedSrcSize, size_t dictSize) {
  return Forward<&ZSTD_getCParams>::call(__func__, ZSTD_compressionParameters{},
                                         compressionLevel, estimatedSrcSize, dictSize);
}

ZSTD_bounds ZSTD_cParam_getBounds(ZSTD_cParameter cParam) {
  return Forward<&ZSTD_cParam_getBounds>::call(__func__, ZSTD_bounds{failedCall, 0, 0}, cParam);
}

ZSTD_CCtx* ZSTD_createCCtx(void) {
  return Forward<&ZSTD_createCCtx>::call(__func__, nullptr);
}

size_t ZSTD_freeCCtx(ZSTD_CCtx* cctx) {
  return Forward<&ZSTD_freeCCtx>::call(__func__, 0, cctx);
}

size_t ZSTD_CCtx_reset(ZSTD_CCtx* cctx, ZSTD_ResetDirective reset) {
  return Forward<&ZSTD_CCtx_reset>::call(__func__, failedCall, cctx, reset);
}

size_t ZSTD_CCtx_setParameter(ZSTD_CCtx* cctx, ZSTD_cParameter param, int value) {
  return Forward<&ZSTD_CCtx_setParameter>::call(__func__, failedCall, cctx, param, value);
}

size_t ZSTD_CCtx_setPledgedSrcSize(ZSTD_CCtx* cctx, unsigned long long pledgedSrcSize) {
  return Forward<&ZSTD_CCtx_setPledgedSrcSize>::call(__func__, failedCall, cctx, pledgedSrcSize);
}

size_t ZSTD_CCtx_refPrefix(ZSTD_CCtx* cctx, const void* prefix, size_t prefixSize) {
  return Forward<&ZSTD_CCtx_refPrefix>::call(__func__, failedCall, cctx, prefix, prefixSize);
}

size_t ZSTD_compress2(ZSTD_CCtx* cctx, void* dst, size_t dstCapacity, const void* src,
                      size_t srcSize) {
  return Forward<&ZSTD_compress2>::call(__func__, failedCall, cctx, dst, dstCapacity, src,
                                        srcSize);
}

size_t ZSTD_compressStream2(ZSTD_CCtx* cctx, ZSTD_outBuffer* output, ZSTD_inBuffer* input,
                            ZSTD_EndDirective endOp) {
  return Forward<&ZSTD_compressStream2>::call(__func__, failedCall, cctx, output, input, endOp);
}

ZSTD_DCtx* ZSTD_createDCtx(void) {
  return Forward<&ZSTD_createDCtx>::call(__func__, nullptr);
}

size_t ZSTD_freeDCtx(ZSTD_DCtx* dctx) {
  return Forward<&ZSTD_freeDCtx>::call(__func__, 0, dctx);
}

size_t ZSTD_DCtx_reset(ZSTD_DCtx* dctx, ZSTD_ResetDirective reset) {
  return Forward<&ZSTD_DCtx_reset>::call(__func__, failedCall, dctx, reset);
}

size_t ZSTD_DCtx_setParameter(ZSTD_DCtx* dctx, ZSTD_dParameter param, int value) {
  return Forward<&ZSTD_DCtx_setParameter>::call(__func__, failedCall, dctx, param, value);
}

size_t ZSTD_DCtx_refPrefix(ZSTD_DCtx* dctx, const void* prefix, size_t prefixSize) {
  return Forward<&ZSTD_DCtx_refPrefix>::call(__func__, failedCall, dctx, prefix, prefixSize);
}

size_t ZSTD_decompressDCtx(ZSTD_DCtx* dctx, void* dst, size_t dstCapacity, const void* src,
                           size_t srcSize) {
  return Forward<&ZSTD_decompressDCtx>::call(__func__, failedCall, dctx, dst, dstCapacity, src,
                                             srcSize);
}

size_t ZSTD_decompress_usingDDict(ZSTD_DCtx* dctx, void* dst, size_t dstCapacity, const void* src,
                                  size_t srcSize, const ZSTD_DDict* ddict) {
  return Forward<&ZSTD_decompress_usingDDict>::call(__func__, failedCall, dctx, dst, dstCapacity,
                                                    src, srcSize, ddict);
}

ZSTD_DDict* ZSTD_createDDict_advanced(const void* dict, size_t dictSize,
                                      ZSTD_dictLoadMethod_e dictLoadMethod,
                                      ZSTD_dictContentType_e dictContentType,
                                      ZSTD_customMem customMem) {
  return Forward<&ZSTD_createDDict_advanced>::call(__func__, nullptr, dict, dictSize,
                                                   dictLoadMethod, dictContentType, customMem);
}

size_t ZSTD_freeDDict(ZSTD_DDict* ddict) {
  return Forward<&ZSTD_freeDDict>::call(__func__, 0, ddict);
}

size_t ZSTD_decompressStream(ZSTD_DStream* zds, ZSTD_outBuffer* output, ZSTD_inBuffer* input) {
  return Forward<&ZSTD_decompressStream>::call(__func__, failedCall, zds, output, input);
}

size_t ZSTD_getFrameHeader(ZSTD_frameHeader* zfhPtr, const void* src, size_t srcSize) {
  return Forward<&ZSTD_getFrameHeader>::call(__func__, failedCall, zfhPtr, src, srcSize);
}

unsigned long long ZSTD_getFrameContentSize(const void* src, size_t srcSize) {
  return Forward<&ZSTD_getFrameContentSize>::call(__func__, ZSTD_CONTENTSIZE_ERROR, src, srcSize);
}

size_t ZSTD_findFrameCompressedSize(const void* src, size_t srcSize) {
  return Forward<&ZSTD_findFrameCompressedSize>::call(__func__, failedCall, src, srcSize);
}
