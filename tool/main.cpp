// bramo-offload-bundler: bundles per-target compiler outputs into one file, takes such
// files apart, lists their bundles and splits archives of bundled objects per device.
#include "tool/driver.h"

int main(int argc, char** argv) {
  return bundlerMain(argc, argv);
}
