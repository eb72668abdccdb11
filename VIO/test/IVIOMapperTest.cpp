// The interfaces compile on their own and keep the relocaliser's result codes;
// the scripted fakes implement every operation.
#include "VIO/IVIOMapper.h"

#include "FakeMapper.h"

#include <type_traits>

static_assert(VIO::IVIORelocator::SUCCESS == 0 && VIO::IVIORelocator::FAILED == 1 &&
                  VIO::IVIORelocator::FAILED_OTHER == 2,
              "relocaliser result codes");
static_assert(std::has_virtual_destructor<VIO::IVIOMapper>::value &&
                  std::has_virtual_destructor<VIO::IVIORelocator>::value,
              "owned through the interface");
static_assert(!std::is_abstract<VIO::testing::FakeMapper>::value &&
                  !std::is_abstract<VIO::testing::FakeRelocator>::value,
              "the fakes stand in for every operation");
