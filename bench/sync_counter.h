// Counts the disk syncs SQLite asks for: a file-system layer over the
// default one, installed as the new default, that passes every call through
// and counts each file sync (xSync). Directory syncs on a journal's
// creation or deletion are counted too (xDelete with its sync flag).
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace bench_sync {

// One running total for the whole process, atomic because connections on several threads may sync
// at once. Nothing here resets it, so a caller measures a stretch of work as the difference of two
// readings.
inline std::atomic<std::uint64_t>& syncs() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}

namespace detail {

// base has to stay the first member: SQLite hands out a sqlite3_file pointer, and the casts in
// real() and open() rely on it also being the address of the File.
struct File {
  sqlite3_file base;
  sqlite3_file* real;  // lies right after this struct
};

inline sqlite3_vfs*& real_vfs() {
  static sqlite3_vfs* v = nullptr;
  return v;
}

inline sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

inline int close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
inline int read(sqlite3_file* f, void* p, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), p, n, o); }
inline int write(sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
  return real(f)->pMethods->xWrite(real(f), p, n, o);
}
inline int truncate(sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); }
// Counted before the call is passed on, so a sync that then fails is included.
inline int sync(sqlite3_file* f, int flags) {
  ++syncs();
  return real(f)->pMethods->xSync(real(f), flags);
}
inline int file_size(sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); }
inline int lock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
inline int unlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
inline int reserved(sqlite3_file* f, int* r) { return real(f)->pMethods->xCheckReservedLock(real(f), r); }
inline int control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
inline int sector(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
inline int device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
inline int shm_map(sqlite3_file* f, int i, int n, int e, void volatile** p) {
  return real(f)->pMethods->xShmMap(real(f), i, n, e, p);
}
inline int shm_lock(sqlite3_file* f, int o, int n, int fl) { return real(f)->pMethods->xShmLock(real(f), o, n, fl); }
inline void shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
inline int shm_unmap(sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); }
inline int fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real(f)->pMethods->xFetch(real(f), o, n, p); }
inline int unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return real(f)->pMethods->xUnfetch(real(f), o, p); }

// Filled by position, so the order must follow sqlite3_io_methods. Version 3 tells SQLite that the
// shared-memory and fetch calls exist; they are forwarded without a check, so the wrapped file
// must offer them too.
inline const sqlite3_io_methods methods = {
    3,      close,   read,     write,    truncate,    sync,      file_size, lock,  unlock, reserved,
    control, sector, device,  shm_map, shm_lock, shm_barrier, shm_unmap, fetch, unfetch};

inline int open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  File* file = reinterpret_cast<File*>(f);
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->base.pMethods = nullptr;
  int rc = real_vfs()->xOpen(real_vfs(), name, file->real, flags, out_flags);
  // The test is on the wrapped file's methods, not on rc: SQLite calls xClose after a failed open
  // too if pMethods is set, and that close must then reach the wrapped file.
  if (file->real->pMethods != nullptr) file->base.pMethods = &methods;
  return rc;
}

inline int remove(sqlite3_vfs*, const char* name, int sync_dir) {
  if (sync_dir) ++syncs();
  return real_vfs()->xDelete(real_vfs(), name, sync_dir);
}

}  // namespace detail

// Installs the counting layer as the default file system; idempotent.
inline bool install() {
  // Static because SQLite keeps the pointer after registration.
  static sqlite3_vfs vfs;
  static const bool installed = [] {
    // Looked up before registering; afterwards the default would be this layer itself, and open()
    // would call itself without end.
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (base == nullptr) return false;
    detail::real_vfs() = base;
    // The copy brings over the path limit, the private data and every method not replaced below.
    std::memcpy(&vfs, base, sizeof vfs);
    vfs.zName = "sync-counting";
    // SQLite allocates this many bytes per file, so it must hold both structs: 16 for File and,
    // say, 120 for the wrapped one make 136.
    vfs.szOsFile = static_cast<int>(sizeof(detail::File)) + base->szOsFile;
    vfs.xOpen = detail::open;
    vfs.xDelete = detail::remove;
    vfs.pNext = nullptr;
    return sqlite3_vfs_register(&vfs, 1) == SQLITE_OK;
  }();
  return installed;
}

}  // namespace bench_sync
