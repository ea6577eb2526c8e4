// pairmirror: keeps the replicated areas of the two EMs consistent.
#include "redundancy_health/pairmirror/frame/daemon_main.h"

int main(int argc, char **argv) {
  return pairmirror_main(argc, argv);
}
