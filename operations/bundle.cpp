// Bundling: N inputs, one per target, into one bundle file.
//
// The output is written under a temporary name beside it and takes its own name only when
// the run has succeeded, so a failed run leaves an old output as it was. Every input stays
// at hand (open, and mapped for the forms that read its bytes) until the end, because the
// binary form needs every size before it writes its header and the object form hands all
// inputs to quox-objcopy at once. An
// output that is also an input is refused before anything is opened: written in place (a
// link, a device) it would destroy that input before it is read.
#include "operations/bundle.h"

#include "handlers/bundle_types.h"
#include "operations/run_request.h"
#include "platform/memory_buffer.h"
#include "platform/output_stream.h"
#include "platform/replace_file.h"

#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Inputs up to this count need no further allocation of the buffer list.
constexpr std::size_t usualInputCount = 8;

bool identifyFile(const std::string& name, struct stat& info) {
  if (name == "-")
    return ::fstat(STDIN_FILENO, &info) == 0;
  return ::stat(name.c_str(), &info) == 0;
}

// Fails when the output is the same file as one of the inputs (also through another name or
// a link): truncating the output would wipe that input before it is read.
support::Error checkOutputIsNoInput(const std::string& output,
                                    const std::vector<std::string>& inputs) {
  if (output == "-")
    return support::Error::success();
  struct stat outputInfo {};
  // Only a regular file loses its contents when opened for writing; a device such as
  // /dev/null may well be input and output at once.
  if (::stat(output.c_str(), &outputInfo) != 0 || !S_ISREG(outputInfo.st_mode))
    return support::Error::success();
  for (const std::string& input : inputs) {
    struct stat inputInfo {};
    if (!identifyFile(input, inputInfo))
      continue; // reading it reports the problem in its turn
    if (inputInfo.st_dev == outputInfo.st_dev && inputInfo.st_ino == outputInfo.st_ino)
      return support::makeStringError("output file '" + output + "' is the same file as input '" +
                                      input + "'");
  }
  return support::Error::success();
}

} // namespace

support::Error runBundle(const RunRequest& request) {
  const RunRequest::Settings& settings = request.settings();
  const std::string& outputName = settings.outputs.front();
  if (support::Error error = checkOutputIsNoInput(outputName, settings.inputs))
    return error;

  // Nothing reaches the output's name before the whole run has succeeded.
  support::OutputFiles outputs;
  std::unique_ptr<support::FileOutputStream> out;
  auto openOutput = [&]() -> support::Error {
    support::Expected<std::unique_ptr<support::FileOutputStream>> opened = outputs.open(outputName);
    if (!opened)
      return std::move(opened.error());
    out = std::move(*opened);
    return support::Error::success();
  };
  // An output that cannot be made is reported before the inputs are read; the object form
  // decides once its writer is known, since quox-objcopy may write the output itself.
  const bool mayBeObject = typeMayBeObject(settings.type);
  if (!mayBeObject) {
    if (support::Error error = openOutput())
      return error;
  }

  // The size of each input once it is in the output, for -v.
  std::vector<std::uint64_t> bundled;
  support::Error result = [&]() -> support::Error {
    std::vector<std::unique_ptr<support::MemoryBuffer>> buffers;
    buffers.reserve(usualInputCount);
    std::vector<const support::MemoryBuffer*> inputs;
    inputs.reserve(usualInputCount);
    for (const std::string& name : settings.inputs) {
      // Opened and sized only: the binary and text forms copy each input whole from its file
      // into the output, so their bytes need never be in our memory, nor add up there. The
      // writers that read them get them loaded below (mapped, unless tiny).
      support::Expected<std::unique_ptr<support::MemoryBuffer>> buffer =
          support::MemoryBuffer::openForCopy(name);
      if (!buffer)
        return std::move(buffer.error());
      // Standard output may be an input file opened without truncation; a named output that
      // is an input was refused above.
      if (outputName == "-")
        if (support::Error error = (*buffer)->detachIfOutput(outputName))
          return error;
      inputs.push_back(buffer->get());
      buffers.push_back(std::move(*buffer));
    }

    // The output takes the form of the host input (of the first, when all are GPU code).
    const std::size_t decider = request.onlyHipTargets() ? 0 : request.hostIndex().value_or(0);
    if (mayBeObject)
      if (support::Error error = buffers[decider]->load())
        return error;
    support::Expected<std::unique_ptr<BundleWriter>> made =
        makeBundleWriter(settings, request.hostIndex(), *inputs[decider]);
    if (!made)
      return std::move(made.error());
    BundleWriter& writer = **made;
    if (!writer.copiesInputsWhole())
      for (const std::unique_ptr<support::MemoryBuffer>& buffer : buffers)
        if (support::Error error = buffer->load())
          return error;
    if (mayBeObject) {
      // A dry run creates nothing, and a regular output is quox-objcopy's to write.
      if (writer.writesOutputByName() &&
          (settings.printCommandsOnly || support::OutputFiles::replacesByRename(outputName))) {
        // Found here, a directory that is missing is one error line of the tool's, not a
        // failure of quox-objcopy's.
        if (support::Error error = support::OutputFiles::checkCreatable(outputName))
          return error;
        out = support::FileOutputStream::notOpened(outputName);
      } else if (support::Error error = openOutput()) {
        return error;
      }
    }

    if (support::Error error = writer.write(*out, inputs))
      return error;
    const std::vector<std::string>& targets = settings.targets;
    for (const std::unique_ptr<support::MemoryBuffer>& buffer : buffers)
      if (support::Error error = buffer->checkUnchanged())
        return error;
    if (writer.writesBundles() && settings.log.enabled())
      for (std::size_t i = 0; i < targets.size(); ++i)
        bundled.push_back(inputs[i]->size());
    return support::Error::success();
  }();

  // Closing reports what the writer's writes could not: a full disk, an output that cannot
  // be positioned. After an earlier failure that failure is the one reported, the output is
  // never committed, and one written in place that cannot be taken back (a pipe) never gets
  // its last byte: no reader takes it for a whole bundle.
  if (result) {
    if (out)
      out->abandon();
    return result;
  }
  support::Error closed = out ? out->close() : support::Error::success();
  if (closed)
    return closed;
  if (support::Error error = outputs.commit())
    return error;
  const support::VerboseLog& log = settings.log;
  if (log.enabled())
    for (std::size_t i = 0; i < bundled.size(); ++i)
      log.write("bundled " + support::quoted(settings.inputs[i]) + " (" +
                support::byteCount(bundled[i]) + ") as " + support::quoted(settings.targets[i]) +
                " into " + support::quoted(outputName));
  return support::Error::success();
}
