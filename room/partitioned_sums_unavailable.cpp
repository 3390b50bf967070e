// PartitionedSums where the build has no FFT (no FFTW3, as in the Windows cross build): it
// never prepares, so the room sums every response directly.
#include "room/partitioned_sums.h"

namespace anc::room {

struct PartitionedSums::State {};

PartitionedSums::PartitionedSums() = default;
PartitionedSums::~PartitionedSums() = default;

bool PartitionedSums::available() {
    return false;
}

int PartitionedSums::block_for(int) {
    return 0;
}

bool PartitionedSums::prepare(const std::vector<double>&) {
    return false;
}

void PartitionedSums::release() {}

bool PartitionedSums::prepared() const {
    return false;
}

int PartitionedSums::head() const {
    return 0;
}

void PartitionedSums::restart() {}

void PartitionedSums::add_tail(const std::int16_t*, int, int, std::int64_t, std::int64_t, int,
                               double*) {}

} // namespace anc::room
