# Fails when one of the static libraries LIBRARIES (a list) names, among
# the symbols it takes from elsewhere, a call of the system, of the C
# library's I/O or of C++'s files: every such call of the programs lives in
# files/ and console/, and cli/, check/ and records/ reach files only
# through them. Run by CTest as
#   cmake -DNM=<the build's nm> -DLIBRARIES=<a;b;c> -P no_system_calls.cmake
# and skipped, with the reason, where the build has no nm.
#
# The calls named, and why each is one:
#  - descriptors and names (POSIX): open, openat, creat, read, readv, pread,
#    write, writev, pwrite, lseek, close, dup, fcntl, ioctl, fstat, stat,
#    lstat, fstatat, statx, access, faccessat, fsync, fdatasync, ftruncate,
#    sync_file_range, rename, renameat, renameat2, link, linkat, unlink,
#    unlinkat, symlink, readlink, readlinkat, mkdir, rmdir, chmod, fchmod,
#    chown, fchown, the *xattr calls, opendir, readdir, pipe, mmap, madvise,
#    getrandom: the file system and the memory the porting layer owns;
#  - the C library's streams: fopen, fdopen, freopen, tmpfile, fread, fwrite,
#    fgetc, getc, fputc, putc, fputs, puts, printf, fprintf, vfprintf,
#    fflush, fclose, fseek, fseeko, ftell, ftello, rewind, fileno, ferror,
#    feof, clearerr, setvbuf, isatty: a file read or written past files/,
#    or text past console/'s verbs (write_text, print_text, text_reached);
#  - signals and waits: signal, sigaction, sigprocmask, raise, kill, poll,
#    ppoll, select: interruptions are console/'s;
#  - Windows: CreateFileW, ReadFile, WriteFile, CloseHandle, DuplicateHandle,
#    SetFilePointerEx, GetFileType, FlushFileBuffers, the file information
#    calls, the console's, ntdll's Nt* and the C runtime's _open, _read,
#    _write, _close, _lseeki64, _fileno, _get_osfhandle, _setmode,
#    _fseeki64, _ftelli64, _wfopen: the same on the other system;
#  - C++'s files: std::filesystem's operations and the file streams.
# The "64" names of a 32-bit build, and Windows' __imp_ prefix, count too.
cmake_minimum_required(VERSION 3.25)

if(NOT NM OR NOT EXISTS "${NM}")
  message("Skipped: no nm to list the symbols with (NM is \"${NM}\")")
  return()
endif()

set(posix
  open openat creat read readv preadv pread write writev pwritev pwrite
  lseek close dup dup2 dup3 fcntl ioctl fstat stat lstat fstatat newfstatat
  statx access faccessat faccessat2 fsync fdatasync ftruncate truncate
  sync_file_range rename renameat renameat2 link linkat unlink unlinkat
  symlink symlinkat readlink readlinkat mkdir mkdirat rmdir chmod fchmod
  fchmodat chown fchown fchownat lchown getxattr fgetxattr setxattr
  fsetxattr listxattr flistxattr removexattr fremovexattr opendir fdopendir
  readdir closedir pipe pipe2 mmap munmap madvise getrandom statfs fstatfs)
set(streams
  fopen fdopen freopen tmpfile fread fwrite fgetc getc getchar fgets fputc
  putc putchar fputs puts printf fprintf vprintf vfprintf fflush fclose fseek
  fseeko ftell ftello rewind fgetpos fsetpos fileno ferror feof clearerr
  setvbuf setbuf isatty)
set(signals signal sigaction sigprocmask pthread_sigmask raise kill poll ppoll
  select pselect)
set(windows
  CreateFileW CreateFileA ReadFile WriteFile CloseHandle DuplicateHandle
  SetFilePointerEx GetFileType GetFileSizeEx FlushFileBuffers
  GetFileInformationByHandle GetFileInformationByHandleEx
  SetFileInformationByHandle GetFinalPathNameByHandleW GetStdHandle
  WriteConsoleW GetConsoleMode SetConsoleCtrlHandler MoveFileExW DeleteFileW
  NtCreateFile NtSetInformationFile NtQueryObject GetSecurityInfo
  SetSecurityInfo _open _wopen _read _write _close _lseeki64 _fileno
  _get_osfhandle _open_osfhandle _setmode _fseeki64 _ftelli64 _wfopen _fdopen)
set(calls ${posix} ${streams} ${signals} ${windows})
list(JOIN calls "|" alternatives)
# A name as a symbol: itself, its "64" form, behind Windows' import prefix.
set(call_pattern "^(__imp_)?(${alternatives})(64)?$")
# C++'s files: the operations of std::filesystem (not path, which only
# reads and builds names) and the file streams.
set(cxx_pattern "^_ZNSt10filesystem(7__cxx11)?[0-9]+(status|symlink_status|remove|remove_all|rename|copy|copy_file|create_director|create_symlink|create_hard_link|resize_file|last_write_time|permissions|current_path|canonical|weakly_canonical|file_size|space|directory_iterator|recursive_directory_iterator|read_symlink|temp_directory_path|absolute)|basic_(i|o)?fstream|basic_filebuf")

set(found "")
foreach(library IN LISTS LIBRARIES)
  execute_process(COMMAND "${NM}" -u "${library}" OUTPUT_VARIABLE listing
                  RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} -u ${library} failed: ${errors}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(NOT line MATCHES "^U (.+)$")
      continue()
    endif()
    set(symbol "${CMAKE_MATCH_1}")
    if(symbol MATCHES "${call_pattern}" OR symbol MATCHES "${cxx_pattern}")
      get_filename_component(name "${library}" NAME)
      list(APPEND found "${name}: ${symbol}")
    endif()
  endforeach()
endforeach()
if(found)
  list(REMOVE_DUPLICATES found)
  list(JOIN found "\n  " named)
  message(FATAL_ERROR "calls of the system outside files/ and console/:\n  ${named}")
endif()
list(LENGTH LIBRARIES count)
message("no call of the system in the ${count} libraries")
