#include "AR/Common/MemoryInFile.h"

#include "AR/Common/OS.h"

#include <cstring>

#ifndef AR_NULL
#define AR_NULL nullptr
#endif

namespace AR {
namespace Common {

// Sized as data plus link, whatever the pointer width.
struct MemoryBuffer::Block {
    unsigned char data[BLOCK_DATA_SIZE];
    Block* next;
};

MemoryBlock::Ptr MemoryBlock::create(uint32_t size, MEMORY_ALIGNMENT alignment) {
    auto* data = static_cast<unsigned char*>(OS::allocMemAligned(size, alignment));
    return Ptr(new MemoryBlock(data, data ? size : 0));
}

MemoryBlock::~MemoryBlock() {
    if (mData)
        OS::freeMemAligned(mData);
}

MemoryBuffer::~MemoryBuffer() {
    reset();
}

void MemoryBuffer::addData(const void* data, uint32_t count) {
    const unsigned char* source = static_cast<const unsigned char*>(data);
    uint32_t room = lastBlock ? BLOCK_DATA_SIZE - curWriteSubPos : 0;
    while (count > 0) {
        if (room == 0) {
            Block* block = new Block;
            block->next = nullptr;
            if (lastBlock) {
                AR_ASSERT(firstBlock!=AR_NULL);
                AR_ASSERT(lastBlock->next==AR_NULL);
                lastBlock->next = block;
            } else {
                AR_ASSERT(firstBlock==AR_NULL);
                firstBlock = curReadBlock = block;
            }
            lastBlock = block;
            curWriteSubPos = 0;
            room = BLOCK_DATA_SIZE;
        }
        const uint32_t n = count < room ? count : room;
        memcpy(lastBlock->data + curWriteSubPos, source, n);
        source += n;
        count -= n;
        fullSize += n;
        curWriteSubPos += n;
        room -= n;
        AR_ASSERT(curWriteSubPos<=BLOCK_DATA_SIZE);
    }
}

bool MemoryBuffer::setReadPosition(uint32_t p) {
    if (p >= fullSize)
        return false;
    curReadBlock = firstBlock;
    for (uint32_t i = 0; i < p / BLOCK_DATA_SIZE; ++i) {
        AR_ASSERT(curReadBlock->next!=AR_NULL);
        curReadBlock = curReadBlock->next;
    }
    curReadSubPos = p % BLOCK_DATA_SIZE;
    curReadPos = p;
    return true;
}

uint32_t MemoryBuffer::readData(void* destination, uint32_t count) {
    unsigned char* out = static_cast<unsigned char*>(destination);
    uint32_t copied = 0;
    while (copied < count && curReadPos < fullSize) {
        if (!AR_CHECK(curReadBlock!=AR_NULL))
            break;
        const uint32_t inStream = fullSize - curReadPos;
        const uint32_t bytesLeftInBlock = BLOCK_DATA_SIZE - curReadSubPos;
        AR_ASSERT(bytesLeftInBlock<=BLOCK_DATA_SIZE);
        uint32_t n = inStream < bytesLeftInBlock ? inStream : bytesLeftInBlock;
        if (n > count - copied)
            n = count - copied;
        memcpy(out + copied, curReadBlock->data + curReadSubPos, n);
        copied += n;
        curReadPos += n;
        curReadSubPos += n;
        AR_ASSERT(curReadPos<=fullSize);
        if (curReadSubPos == BLOCK_DATA_SIZE && curReadPos < fullSize) {
            curReadBlock = curReadBlock->next;
            curReadSubPos = 0;
        }
    }
    return copied;
}

void MemoryBuffer::reset() {
    Block* curBlock = firstBlock;
    for (uint32_t freed = 0; freed < fullSize; freed += BLOCK_DATA_SIZE) {
        if (!AR_CHECK(curBlock!=AR_NULL))
            break;
        Block* next = curBlock->next;
        delete curBlock;
        curBlock = next;
    }
    firstBlock = curReadBlock = lastBlock = nullptr;
    fullSize = curReadPos = curReadSubPos = curWriteSubPos = 0;
}

} // namespace Common
} // namespace AR
