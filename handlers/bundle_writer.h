// Writing a bundle file: the interface every form's writer implements.
//
// A writer serves exactly one output. It is made with the run's settings
// (handlers/run_settings.h: the bundle IDs, the alignment, how to run the object-copy
// program), which it reads for as long as it writes, and then writes the whole bundle in one
// call that gets the output and every input, so each form writes in the order its layout
// wants: the binary form front to back, the text form marker
// by marker, the object form by adding sections to a copy of the host object. Writers never
// print and never exit; every failure is a returned error value.
#pragma once

#include "handlers/run_settings.h"
#include "platform/error.h"
#include "platform/memory_buffer.h"
#include "platform/output_stream.h"

#include <span>

class BundleWriter {
public:
  virtual ~BundleWriter() = default;

  // Writes the whole bundle into `out`: the i-th input is the i-th bundle ID's contents.
  virtual support::Error write(support::FileOutputStream& out,
                               std::span<const support::MemoryBuffer* const> inputs) = 0;
  // Whether write needs of each input only its size and a whole copy of it from its file
  // (FileOutputStream::writeWhole), so that inputs need not be loaded
  // (MemoryBuffer::openForCopy); any other writer gets every input loaded.
  virtual bool copiesInputsWhole() const { return false; }
  // Whether a regular output is written by its name by another program (the object form:
  // the object-copy program writes it, atomically), so the operation must not create it.
  // Such a writer gets a stream that is not open for a regular output, and an open one to
  // copy its result into for any other output (standard output, a device, a pipe).
  virtual bool writesOutputByName() const { return false; }
  // Whether write puts the bundles into the output; not so for an object bundle whose
  // object-copy command was only shown (-###).
  virtual bool writesBundles() const { return true; }
};
