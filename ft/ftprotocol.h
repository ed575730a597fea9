#pragma once

// The file-transfer protocol's codes. The stream carries plain tagged values
// (no frames); a "code" value goes as a command in protocol 2 and as an int32
// in protocol 1 unless noted. Replies are always int32 codes. The values are
// what receivers speak and never change.

// Commands of the push transfer (client to receiver).
constexpr int FT_RECV_START = 1;
constexpr int FT_INSTALL_FILE = 2;
constexpr int FT_QUIT = 3;
constexpr int FT_RECV_END = 4;  // always int32
constexpr int FT_MARK_COMPLETE = 5;
constexpr int FT_INDEX_START = 20;
constexpr int FT_REMOVE = 23;
constexpr int FT_RECV_START2 = 24;
constexpr int FT_CREATE_DEST = 25;
constexpr int FT_INSTALL_IN_PLACE = 26;
constexpr int FT_SET_BANDWIDTH = 27;
constexpr int FT_KEEP_FALLBACKS = 28;
constexpr int FT_CANCEL = 29;            // always int32
constexpr int FT_NO_KEEP_BACKUPS = 31;   // always command, protocol 2 only
constexpr int FT_QUIT_ACK = 55;          // always command from the client
constexpr int FT_TRANSACTION_SYNC = 58;  // always command, protocol 2 only
constexpr int FT_TOLERATE_CHANGES = 61;  // always command, protocol 2 only
constexpr int FT_INDEX_START_MD5 = 101;  // always command, protocol 2 only
constexpr int FT_GET_MD5_SUMS = 110;     // always int32

// Per-entry values inside a transaction (always int32).
constexpr int FT_RECV_PART = 3;
constexpr int FT_RECV_PART2 = 22;
constexpr int FT_RECV_PART3 = 34;

// Synchronisation values (always commands).
constexpr int FT_SYNC_END = 0;
constexpr int FT_SYNC_WRITE = 1000;
constexpr int FT_SYNC_FIND_MD5 = 1001;
constexpr int FT_SYNC_BLOCKS = 1003;

// Replies (receiver to client, int32).
constexpr int FT_ACK_COMPLETE = 6;
constexpr int FT_ERROR = 7;
constexpr int FT_UPDATE = 8;
constexpr int FT_INDEX_MARK = 21;
constexpr int FT_OUTPUT = 30;
// FT_QUIT_ACK 55 and FT_TRANSACTION_SYNC 58 as above.
constexpr int FT_INDEX_MARK_MD5 = 102;
constexpr int FT_MD5_SUMS = 111;
constexpr int FT_FAIL = 666;
constexpr int FT_SYNC_FIND_MD5_REPLY = 1002;

// Single-file exchanges (protocol 1, int32).
constexpr int FT_GET_FILE = 9;
constexpr int FT_WRITE_FILE = 10;

// Index record types.
constexpr int FT_INDEX_DIR = 1;
constexpr int FT_INDEX_FILE = 2;
constexpr int FT_INDEX_ERROR = 3;
constexpr int FT_INDEX_OTHER = 4;
constexpr int FT_INDEX_LINK = 5;
constexpr int FT_INDEX_END = 99;

// The connection type of file-transfer streams.
constexpr int FT_CONNECTION_TYPE = 100;

// Data frames carry at most this many bytes; files are read in blocks of it.
constexpr int FT_FRAME_SIZE = 32768;

// The agent version above which the push speaks protocol 2.
constexpr int FT_PROTOCOL2_MIN_VERSION = 10701;
