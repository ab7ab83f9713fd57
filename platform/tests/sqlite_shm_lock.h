#pragma once

// Whether this process still holds the lock by which SQLite tells other processes that a WAL
// database is in use (the "dead man switch" byte of its -shm file). Seen from a child process,
// as another program opening the database would see it: if the lock is gone, that program
// resets the shared memory under this process's connections.

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace testdir {

inline bool shmInUseLockHeld(const std::string& database) {
    const std::string shm = database + "-shm";
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(shm.c_str(), O_RDWR);
        if (fd < 0) ::_exit(2);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 128;  // after the WAL header's 120 bytes and the 8 lock slots
        lock.l_len = 1;
        if (::fcntl(fd, F_GETLK, &lock) != 0) ::_exit(2);
        ::_exit(lock.l_type != F_UNLCK ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace testdir
