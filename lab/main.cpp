// anc-lab: offline experiments with the noise canceller in the virtual room.
#include "lab/cli.h"

int main(int argc, char** argv) {
    return anc::lab::lab_main(argc, argv);
}
