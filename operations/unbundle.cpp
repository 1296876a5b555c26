// Unbundling: one bundle file into one output per requested target.
//
// A requested target is found by byte equality of its target string with a bundle ID. What
// the input lacks is an error, unless -allow-missing-bundles is given: then the missing
// targets get empty files, and an input that holds none of the requested bundles (a file
// that was never bundled) goes whole to the host target, so the compiler driver can treat
// unbundled and plain inputs alike.
//
// The input is mapped, not read (its bundles are copied from the file), and an output that
// names the input itself, by any name, has the input's bytes moved into our own memory
// before the first output is opened, so unbundling a file into itself works as if the input
// had been read whole. Every output is closed explicitly: a write that failed (a full disk)
// is an error of the run, never a silent short file. Outputs are written under temporary
// names and take their own names together, once every bundle is out and the input has been
// found unchanged: a run that fails leaves no output of the bundles it did find.
#include "operations/unbundle.h"

#include "handlers/bundle_types.h"
#include "platform/memory_buffer.h"
#include "platform/output_stream.h"
#include "platform/replace_file.h"
#include "targets/target_spec.h"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>()(text);
  }
};

// Target string to output file name; an entry goes once its bundle is written.
using PendingOutputs =
    std::unordered_map<std::string, std::string_view, StringHash, std::equal_to<>>;

bool isHostBundle(std::string_view id) {
  return parseTargetSpec(id).isHostTarget();
}

// "Can't find bundles for A", "... for A and B", "... for A, B, and C".
support::Error missingBundlesError(const PendingOutputs& pending) {
  std::vector<std::string_view> missing;
  missing.reserve(pending.size());
  for (const auto& [target, output] : pending)
    missing.push_back(target);
  // string_view compares by char_traits<char>, which orders as unsigned bytes.
  std::sort(missing.begin(), missing.end());
  std::string message = "Can't find bundles for";
  const std::size_t last = missing.size() - 1;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i != 0 && last > 1)
      message += ',';
    message += ' ';
    if (i == last && i != 0)
      message += "and ";
    message += missing[i];
  }
  return support::makeStringError(std::move(message));
}

// Creates (or truncates) `name`, writes `bytes` (a range of `source`) and closes it,
// reporting any failure.
support::Error writeWholeFile(support::OutputFiles& outputFiles, std::string_view name,
                              const support::MemoryBuffer& source, std::string_view bytes) {
  support::Expected<std::unique_ptr<support::FileOutputStream>> out =
      outputFiles.open(std::string(name));
  if (!out)
    return std::move(out.error());
  (*out)->reserve(bytes.size());
  (*out)->writeFrom(source, bytes);
  return (*out)->close();
}

// The pending outputs in the order of -targets, so that files are made and reported in
// the order the user gave them.
std::vector<std::pair<std::string_view, std::string_view>>
inTargetOrder(const PendingOutputs& pending, const std::vector<std::string>& targets) {
  std::vector<std::pair<std::string_view, std::string_view>> ordered;
  ordered.reserve(pending.size());
  for (const std::string& target : targets)
    if (auto found = pending.find(target); found != pending.end())
      ordered.emplace_back(found->first, found->second);
  return ordered;
}

// " (1234 bytes)" when the bundle's format can tell its size before it is read.
std::string sizeClause(const BundleInWalk& bundle) {
  const std::optional<std::uint64_t> size = bundle.size();
  return size ? " (" + support::byteCount(*size) + ")" : std::string();
}

} // namespace

namespace {

// The walk over the bundles and the decision about what is missing, once the input is there.
support::Error unbundleInput(const RunRequest& request, const support::MemoryBuffer& input,
                             support::OutputFiles& outputFiles) {
  const RunRequest::Settings& settings = request.settings();
  support::Expected<std::unique_ptr<BundleReader>> made = makeBundleReader(settings.type, input);
  if (!made)
    return std::move(made.error());

  const std::vector<std::string>& targets = settings.targets;
  const std::vector<std::string>& outputs = settings.outputs;
  PendingOutputs pending;
  pending.reserve(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i)
    pending.emplace(targets[i], outputs[i]);

  const support::VerboseLog& log = settings.log;
  const std::string& inputName = settings.inputs.front();
  bool hostBundleWritten = false;
  support::Error walked =
      pending.empty()
          ? support::Error::success()
          : walkBundles(**made, [&](BundleInWalk& bundle) -> support::Expected<WalkStep> {
              auto found = pending.find(bundle.id());
              if (found == pending.end()) {
                if (log.enabled())
                  log.write("skipped bundle " + support::quoted(bundle.id()) + sizeClause(bundle) +
                            " in " + support::quoted(inputName) + ": not requested");
                return WalkStep::Next;
              }
              support::Expected<std::unique_ptr<support::FileOutputStream>> out =
                  outputFiles.open(std::string(found->second));
              if (!out)
                return support::fail(std::move(out.error()));
              // Its blocks first, when it is large (FileWriter::reserve).
              if (const std::optional<std::uint64_t> size = bundle.sizeAhead())
                (*out)->reserve(*size);
              support::CountingOutputStream counted(**out);
              if (support::Error error = bundle.extract(counted))
                return support::fail(std::move(error));
              const std::string_view outputName = found->second;
              pending.erase(found);
              if (isHostBundle(bundle.id()))
                hostBundleWritten = true;
              if (support::Error error = (*out)->close())
                return support::fail(std::move(error));
              if (log.enabled())
                log.write("extracted bundle " + support::quoted(bundle.id()) + " (" +
                          support::byteCount(counted.count()) + ") from " +
                          support::quoted(inputName) + " to " + support::quoted(outputName));
              return pending.empty() ? WalkStep::Stop : WalkStep::Next;
            });
  if (walked)
    return walked;

  if (!settings.allowMissingBundles && !pending.empty())
    return missingBundlesError(pending);

  if (pending.size() == targets.size()) {
    // Nothing requested was found: the input was never bundled, and the host takes it whole.
    for (const auto& [target, output] : inTargetOrder(pending, targets)) {
      const bool host = isHostBundle(target);
      const std::string_view bytes = host ? input.bytes() : std::string_view();
      if (support::Error error = writeWholeFile(outputFiles, output, input, bytes))
        return error;
      if (log.enabled())
        log.write((host ? "copied " + support::quoted(inputName) + " whole (" +
                              support::byteCount(bytes.size()) + ") to "
                        : "wrote empty ") +
                  support::quoted(output) + " for " + support::quoted(target) + ": " +
                  support::quoted(inputName) + " holds none of the requested bundles");
    }
    return support::Error::success();
  }

  if (!hostBundleWritten && request.hostIndex())
    return support::makeStringError("Can't find bundle for the host target");

  for (const auto& [target, output] : inTargetOrder(pending, targets)) {
    if (support::Error error = writeWholeFile(outputFiles, output, input, {}))
      return error;
    if (log.enabled())
      log.write("wrote empty " + support::quoted(output) + " for " + support::quoted(target) +
                ": no such bundle in " + support::quoted(inputName));
  }
  return support::Error::success();
}
} // namespace

support::Error runUnbundle(const RunRequest& request) {
  const RunRequest::Settings& settings = request.settings();
  if (support::Error error = support::OutputFiles::checkDistinct(settings.outputs))
    return error;
  support::Expected<std::unique_ptr<support::MemoryBuffer>> read =
      support::MemoryBuffer::mapFile(settings.inputs.front());
  if (!read)
    return std::move(read.error());
  support::MemoryBuffer& input = **read;
  // An output may be the input itself: opening it truncates the file, so the bytes must be
  // our own by then.
  for (const std::string& output : settings.outputs)
    if (support::Error error = input.detachIfOutput(output))
      return error;

  support::OutputFiles outputFiles;
  if (support::Error error = unbundleInput(request, input, outputFiles))
    return error;
  if (support::Error error = input.checkUnchanged())
    return error;
  return outputFiles.commit();
}
