// Private to the encoder: what sort_keys keeps for the whole call.
//
// SortedShapes: the key order of dictionaries already sorted in the call.  Records of one kind have the same keys in
// the same insertion order, and as the same str objects (decoders hand out
// one object per recurring key), so a dictionary whose keys are, position
// by position, the very objects of one sorted before takes that one's
// order instead of being sorted again: a str never changes, so the same
// objects sort the same way.  The entries hold their keys, so an address
// cannot be reused by another object while its entry stands.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

inline constexpr Py_ssize_t kShapeKeysMax = 64;  // keys of the largest dictionary kept
inline constexpr size_t kShapeSlots = 32;        // direct-mapped on the keys' addresses
// Dictionaries sorted before the table is made: small documents pay nothing
// for it.
inline constexpr uint32_t kShapesAfter = 16;

// One dictionary's keys and the order they sort in.
struct SortedShape {
    Py_ssize_t size;                  // 0: an empty slot
    // Taken since it was kept or last spared: a dictionary of another shape
    // that meets a used entry spares it once (clearing this) rather than
    // taking its place, so that two shapes that share a slot do not evict
    // each other at every record.
    bool used;
    PyObject* keys[kShapeKeysMax];    // strong references (exact str), in insertion order
    uint8_t order[kShapeKeysMax];     // the insertion position of each key, in sorted order
};
static_assert(kShapeKeysMax <= 256, "an insertion position fits a byte");

// Releases what it holds when the Encoder goes out of scope.
struct SortedShapes {
    SortedShape* slots = nullptr;  // null until made
    uint32_t sorted = 0;           // dictionaries sorted before it was made

    ~SortedShapes() { release(); }

    // The table with every slot empty (their keys are never read while the
    // size is 0); false when its memory cannot be had, which only means
    // that dictionaries go on being sorted.
    bool make() noexcept {
        slots = PyMem_New(SortedShape, kShapeSlots);
        if (!slots) return false;
        for (size_t i = 0; i < kShapeSlots; ++i) {
            slots[i].size = 0;
            slots[i].used = false;
        }
        return true;
    }

    // Releases the keys held and the table.  A str's deallocation runs no
    // user code (subclasses, which could, are never kept).
    void release() noexcept {
        if (!slots) return;
        for (size_t i = 0; i < kShapeSlots; ++i) {
            for (Py_ssize_t k = 0; k < slots[i].size; ++k) Py_DECREF(slots[i].keys[k]);
        }
        PyMem_Free(slots);
        slots = nullptr;
    }

    // The slot of a dictionary of `size` keys, the first and last of which
    // (in insertion order) are given.
    SortedShape* slot_for(PyObject* first, PyObject* last, Py_ssize_t size) noexcept {
        static_assert(kShapeSlots == 32, "the top 5 bits pick the slot");
        const uint64_t mix = (reinterpret_cast<uintptr_t>(first) ^ (reinterpret_cast<uintptr_t>(last) << 1)) +
                             static_cast<uint64_t>(size);
        return &slots[(mix * 0x9E3779B97F4A7C15ULL) >> 59];
    }
};

// SnapshotStack: room for the snapshots of the dictionaries being sorted,
// from one block per call instead of an allocation per dictionary.  The
// walks of nested dictionaries begin and end in the reverse order of each
// other, so their snapshots are taken from the top of the block and given
// back by moving the top down again; a block once made never moves.  A
// snapshot that does not fit gets an allocation of its own.
struct SnapshotStack {
    static constexpr size_t kBlockBytes = 16 * 1024;
    // Snapshots taken before the block is made: small documents pay nothing
    // for it.
    static constexpr uint32_t kBlockAfter = 8;

    char* block = nullptr;  // null until made
    size_t used = 0;        // bytes from the block's start to the top
    uint32_t taken = 0;

    SnapshotStack() = default;
    SnapshotStack(const SnapshotStack&) = delete;
    SnapshotStack& operator=(const SnapshotStack&) = delete;
    ~SnapshotStack() {
        if (block) PyMem_Free(block);  // no call at all for the calls that never sorted
    }

    // Room for `bytes` (a multiple of 8); null when no memory can be had.
    void* take(size_t bytes) noexcept {
        if (!block && ++taken >= kBlockAfter) block = static_cast<char*>(PyMem_Malloc(kBlockBytes));
        if (block && bytes <= kBlockBytes - used) {
            void* const room = block + used;
            used += bytes;
            return room;
        }
        return PyMem_Malloc(bytes);
    }

    // Gives back what take() gave, the last taken first.
    void give_back(void* room) noexcept {
        const uintptr_t at = reinterpret_cast<uintptr_t>(room);
        const uintptr_t start = reinterpret_cast<uintptr_t>(block);
        if (block && at >= start && at < start + kBlockBytes) used = at - start;
        else PyMem_Free(room);
    }
};
