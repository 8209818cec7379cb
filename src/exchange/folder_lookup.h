// Finding a name beneath its own folder: symbolic links are followed only while every
// step stays below the folder and on the folder's file system.
#pragma once

// Opens name (relative, below the folder dirFd: an O_PATH or O_DIRECTORY descriptor) as
// an O_PATH descriptor of what it reaches. A link with an absolute target, a ".." above
// the folder, a step onto another mount or a /proc magic link fails with EXDEV (ELOOP for
// a magic link through openat2), and its target is never looked up. Uses openat2(2), and
// the walk below where the kernel has no openat2 (ENOSYS). Returns the descriptor, or -1.
int openBeneath(int dirFd, const char* name);

// The same rule kept in user space: each step opened with O_NOFOLLOW and checked to be on
// the folder's mount (its device where the kernel gives no mount id), each link read with
// readlinkat(2) and walked from where it stands.
int openBeneathByWalk(int dirFd, const char* name);
