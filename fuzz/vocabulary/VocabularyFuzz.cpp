// Vocabulary node records as a vocabulary file holds them after its type byte:
// any bytes must end in a clean result, and a tree that was read must write
// and read back to the same bytes.
#include "NewRelocator/HKMeans.h"

#include "AR/Common/Logger.h"

#include <cstdlib>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::OFF);
        return true;
    }();
    (void)quiet;
    using Node = NewRelocator::HKmeansQSD4::Node;
    std::istringstream is(std::string(reinterpret_cast<const char*>(data), size));
    Node root;
    if (AR::Common::IO<Node>::read(is, root) == 0)
        return 0;
    std::ostringstream first;
    AR::Common::IO<Node>::write(first, root);
    std::istringstream again(first.str());
    Node copy;
    if (AR::Common::IO<Node>::read(again, copy) == 0)
        std::abort();
    std::ostringstream second;
    AR::Common::IO<Node>::write(second, copy);
    if (second.str() != first.str())
        std::abort();
    return 0;
}
