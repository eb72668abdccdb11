#include "AR/Common/MemoryInFile.h"

#include "AR/Common/StringTool.h"

#include <cstring>

namespace AR {
namespace Common {

MemoryInFile::MemoryInFile() : memBuffer(MemoryBuffer::create()) {
    init(memBuffer.get());
}

MemoryInFile::MemoryInFile(const MemoryBlock::Ptr& block) : block(block) {
    init(block.get());
}

void MemoryInFile::init(const void* pointer) {
    path = Path(StringTool::format_string("Memory Mapped File %p", pointer));
}

void MemoryInFile::clone(const MemoryInFile& nOther) {
    memBuffer = nullptr;
    block = nullptr;
    AR_ASSERT(!nOther.memBuffer);
    path = nOther.path;
    block = nOther.block;
    position = 0;
}

bool MemoryInFile::addData(const void* data, uint32_t count) {
    if (!memBuffer)
        return false;
    memBuffer->addData(data, count);
    return true;
}

void MemoryInFile::reset() {
    if (memBuffer)
        memBuffer->reset();
    else
        position = 0;
}

uint32_t MemoryInFile::getSize() {
    if (memBuffer)
        return memBuffer->getFullSize();
    return block ? block->getSize() : 0;
}

bool MemoryInFile::setPosition(uint32_t p) {
    if (memBuffer)
        return memBuffer->setReadPosition(p);
    if (!block || p > block->getSize())
        return false;
    position = p;
    return true;
}

uint32_t MemoryInFile::getPosition() {
    if (memBuffer)
        return memBuffer->getReadPosition();
    return block ? position : 0;
}

uint32_t MemoryInFile::read(void* destination, uint32_t count) {
    if (memBuffer)
        return memBuffer->readData(destination, count);
    if (!block)
        return 0;
    const uint32_t left = block->getSize() - position;
    const uint32_t n = count < left ? count : left;
    memcpy(destination, block->getData() + position, n);
    position += n;
    return n;
}

} // namespace Common
} // namespace AR
