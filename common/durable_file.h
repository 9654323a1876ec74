// The last step of both atomic writers, and the start-up clean-up after them.
// A file is written to a temporary copy "<path>.XXXXXX" (mkstemp) in its own
// folder and renamed over the old one; on an SD card a power cut can still
// undo the rename until the folder itself is synced.
#pragma once

// rename(tmp, path), then an fsync of the folder so that the new name
// survives a power cut. The result is rename's: 0, or -1 with errno set (the
// folder sync is best effort; some file systems refuse it).
int durable_rename(const char* tmp, const char* path);

// Removes the temporary copies of `path` that an interrupted write left
// behind: regular files of this user named "<path>.XXXXXX" (six letters or
// digits) whose modification time is over 10 s away from now, either way
// (a copy of a writer running right now is younger; a camera without a
// clock may come back from a power cut earlier than the copy). Returns how
// many were removed.
int remove_stale_copies(const char* path);
