// The example's program: linked against the library of bundled objects, it runs the host
// code of both kernels. The device sections ride along in the objects and are ignored by
// the linker.
#include <stdio.h>

int scale(int x);
int sum(int x);

int main(void) {
  printf("scale(21) = %d, sum(41) = %d\n", scale(21), sum(41));
  return scale(21) == 42 && sum(41) == 42 ? 0 : 1;
}
