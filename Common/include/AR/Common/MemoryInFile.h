// Bytes held in memory: MemoryBlock (one aligned block of fixed size),
// MemoryBuffer (a growable stream in a chain of 4092-byte blocks with one read
// cursor) and MemoryInFile (an InFile over either).
//
// The reference counts are thread-safe; contents and cursors are not guarded.
// A MemoryInFile registered with the file system is never read directly:
// every reader gets its own clone.
#pragma once

#include "AR/Common/File.h"
#include "AR/Common/RefCounter.h"

#include <cstdint>

namespace AR {
namespace Common {

enum MEMORY_ALIGNMENT : uint32_t {
    MEMORY_ALIGNMENT_1 = 1,
    MEMORY_ALIGNMENT_16 = 16,
};

class MemoryBlock : public RefCounterThreadSafe {
public:
    using Ptr = SmartPtr<MemoryBlock>;

    // The data is not cleared.
    static Ptr create(uint32_t size, MEMORY_ALIGNMENT alignment);
    ~MemoryBlock() override;

    unsigned char* getData() const { return mData; }
    uint32_t getSize() const { return mSize; }

private:
    MemoryBlock(unsigned char* data, uint32_t size) : mData(data), mSize(size) {}
    unsigned char* mData;
    uint32_t mSize;
};

class MemoryBuffer : public RefCounterThreadSafe {
public:
    using Ptr = SmartPtr<MemoryBuffer>;
    static constexpr uint32_t BLOCK_DATA_SIZE = 4092;

    // Not yet referenced: the first SmartPtr takes the first reference.
    static MemoryBuffer* create() { return new MemoryBuffer(); }
    ~MemoryBuffer() override;

    void addData(const void* data, uint32_t count);
    // False when position is not below the bytes stored.
    bool setReadPosition(uint32_t position);
    // Copies up to count bytes from the cursor on; the bytes copied.
    uint32_t readData(void* destination, uint32_t count);
    void reset();

    uint32_t getFullSize() const { return fullSize; }
    uint32_t getReadPosition() const { return curReadPos; }

private:
    struct Block;
    MemoryBuffer() = default;

    Block* firstBlock = nullptr;
    uint32_t fullSize = 0;
    Block* curReadBlock = nullptr;
    uint32_t curReadPos = 0;
    uint32_t curReadSubPos = 0;
    uint32_t curWriteSubPos = 0;
    Block* lastBlock = nullptr;
};

class MemoryInFile : public InFile {
public:
    // A writable, growable file over a new buffer.
    MemoryInFile();
    // A read-only file over a shared block.
    explicit MemoryInFile(const MemoryBlock::Ptr& block);
    ~MemoryInFile() override = default;

    void init(const void* pointer);
    // Shares the other's block and path, reading from 0. Only block-backed files clone.
    void clone(const MemoryInFile& nOther);
    bool addData(const void* data, uint32_t count);
    void reset();

    bool close() override { return true; }
    uint32_t getSize() override;
    bool setPosition(uint32_t position) override;
    uint32_t getPosition() override;
    uint32_t read(void* destination, uint32_t count) override;
    Path getPath() override { return path; }
    bool canSetPosition() override { return true; }
    bool isEOF() override { return getPosition() == getSize(); }

private:
    MemoryBuffer::Ptr memBuffer;
    MemoryBlock::Ptr block;
    uint32_t position = 0;
    Path path;
};

} // namespace Common
} // namespace AR
