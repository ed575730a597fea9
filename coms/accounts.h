#pragma once

// The module's replacements for the C library's user, group and host lookups
// and its password check. Each answers from the credentials cache or through
// the helper child (coms/creds.h), so no name-service or PAM call ever runs in
// this process. Any thread may call them. Records use the library's `passwd`
// and `group` layouts; only the name, ids and home directory are filled, and
// texts are copied into the caller's buffer, never past its size.

#include <grp.h>
#include <pwd.h>
#include <stddef.h>
#include <sys/types.h>

// The user name of `uid` (cut to fit `size` with its terminator): 0, or -1
// (buffer untouched) when there is no such user or no answer came.
int s_getusername(int uid, char* buffer, size_t size);
// The same for a group id.
int s_getgroupname(int gid, char* buffer, size_t size);

// The id of a user or group name, or -1.
int s_get_uid(const char* user);
int s_get_gid(const char* group);

// 0 with `record` filled (name and home copied one after the other into the
// buffer) and `*result` set to it; -1 and `*result` null otherwise, also when
// the texts do not fit in `size` bytes.
int s_getpwuid_r(uid_t uid, passwd* record, char* buffer, size_t size, passwd** result);
int s_getpwnam_r(const char* name, passwd* record, char* buffer, size_t size, passwd** result);
// The same for groups: name copied, gid set, an empty member list.
int s_getgrgid_r(gid_t gid, group* record, char* buffer, size_t size, group** result);
int s_getgrnam_r(const char* name, group* record, char* buffer, size_t size, group** result);

// The group ids of `uid` (at most 100): copies at most `*count` of them and
// sets `*count` to the number copied; 0, or -1.
int s_getgroups(uid_t uid, int* groups, int* count);

// The first IPv4 address of a host, in network order: 0, or -1.
int s_gethostbyname(const char* name, int* address);

// The names of `user`'s groups (a group without a name as its decimal id) as
// a new NULL-terminated list, freed with s_free_grouplist: 0, or -1.
int s_getgrouplist(const char* user, char*** list);
void s_free_grouplist(char** list);

// Group enumeration over the cache, refreshed from the full list at most
// every 200 s. s_getgrent_r copies the next name into `buffer`: 1 for an
// entry, 0 at the end, -1 when the name does not fit (the entry stays next).
// s_endgrent releases what was not given and frees the handle.
int s_setgrent(void** handle);
int s_getgrent_r(void* handle, group* record, char* buffer, size_t size);
int s_endgrent(void* handle);

// User enumeration over a full list fetched by s_setpwent; results as above.
int s_setpwent(void** handle);
int s_getpwent_r(void* handle, passwd* record, char* buffer, size_t size);
int s_endpwent(void* handle);

// Checks `password` with PAM for `service` (empty: "chkpasswd") and applies
// auth_group_lock. The user's group list (free with s_free_grouplist) when
// the login is good and allowed; NULL otherwise. An empty password is refused
// at once. `reserved` is not used.
char** s_verify_login(const char* service, const char* user, void* reserved, const char* password);

// 1 when the login is good and is the administrator: "root", or, in a process
// that does not run as root, the user the process runs as. Else 0.
int s_verify_admin_user(const char* service, const char* user, const char* password);
