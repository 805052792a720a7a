// Error codes, and how failures travel through the program:
// - An operation that can fail returns an int: 0 for success, otherwise a negative code of the
//   one table below (error_text gives its text). Each function returns only that kind of code:
//   a system call's result or errno becomes the table's code where the call is made (the
//   errno may go into the log line); it is never passed up.
// - Hypervisor status codes (32-bit, top bit set, so negative as an int; compared as 32-bit
//   values) flow through the hypervisor layer's int results beside the table's codes. Bring-up
//   alone adds VBOX_BRING_UP_ABANDONED (-1000): the client quit or went away before the VM was
//   started, which is no failure of the VM; and VBOX_REGISTRATION_UNKNOWN (-1001): the
//   hypervisor would not say whether the VM is registered.
// - A query returns bool. A count (characters written, a length) is a non-negative result only
//   where the declaration says so.
// - No exceptions, except inside the floppy channel (FloppyIOException, and its own codes -1
//   to -4 in FloppyIO's results); nothing unwinds across subsystems.
// - Who logs: the layer that knows what failed, once, saying what and on what. Who decides:
//   the caller, which turns the code into the job's course (retry, exit status, carry on).
//
// The table also reserves codes that only the client and the project servers use.
#pragma once

// Every code of the table has a name; the program itself returns only some of them.
constexpr int ERR_SUCCESS = 0;
constexpr int ERR_SELECT_FAILED = -100;
constexpr int ERR_MALLOC_FAILED = -101;
constexpr int ERR_READ_FAILED = -102;
constexpr int ERR_WRITE_FAILED = -103;
constexpr int ERR_FREAD_FAILED = -104;
constexpr int ERR_FWRITE_FAILED = -105;
constexpr int ERR_SYSTEM_IO = -106;
constexpr int ERR_CONNECT_FAILED = -107;
constexpr int ERR_FOPEN_FAILED = -108;
constexpr int ERR_RENAME_FAILED = -109;
constexpr int ERR_UNLINK_FAILED = -110;
constexpr int ERR_OPENDIR_FAILED = -111;
constexpr int ERR_UNEXPECTED_XML = -112;
constexpr int ERR_CANT_RESOLVE_HOSTNAME = -113;
constexpr int ERR_FILE_DOWNLOAD_TIMEOUT = -114;
constexpr int ERR_FILE_UPLOAD_TIMEOUT = -115;
constexpr int ERR_NULL_POINTER = -116;
constexpr int ERR_NEGATIVE_VALUE = -117;
constexpr int ERR_BUFFER_OVERFLOW = -118;
constexpr int ERR_MD5_CHECK_FAILED = -119;
constexpr int ERR_RSA_CHECK_FAILED = -120;
constexpr int ERR_OPEN_FAILED = -121;
constexpr int ERR_DUP_FAILED = -122;
constexpr int ERR_NO_SIGNATURE = -123;
constexpr int ERR_THREAD_FAILED = -124;
constexpr int ERR_SIGNAL_CAUGHT = -125;
constexpr int ERR_BAD_FILE_FORMAT = -126;
constexpr int ERR_UPLOAD_TRANSIENT = -127;
constexpr int ERR_UPLOAD_PERMANENT = -128;
constexpr int ERR_PREFS_FORBID_WORK = -129;
constexpr int ERR_ALREADY_ATTACHED = -130;
constexpr int ERR_FILE_TOO_BIG = -131;
constexpr int ERR_GETRUSAGE_FAILED = -132;
constexpr int ERR_BENCHMARK_FAILED = -133;
constexpr int ERR_BAD_HEX_FORMAT = -134;
constexpr int ERR_GETADDRINFO_FAILED = -135;
constexpr int ERR_DB_NO_ROWS = -136;
constexpr int ERR_DB_NOT_UNIQUE = -137;
constexpr int ERR_DB_CANT_CONNECT = -138;
constexpr int ERR_GETS_FAILED = -139;
constexpr int ERR_SCANF_FAILED = -140;
constexpr int ERR_READDIR_FAILED = -143;
constexpr int ERR_SHMGET_FAILED = -144;
constexpr int ERR_SHMCTL_FAILED = -145;
constexpr int ERR_SHMAT_FAILED = -146;
constexpr int ERR_FORK_FAILED = -147;
constexpr int ERR_EXEC_FAILED = -148;
constexpr int ERR_PROCESS_DIDNT_EXIT = -149;
constexpr int ERR_SYSCALL_NOT_IMPLEMENTED = -150;
constexpr int ERR_GETHOSTNAME_FAILED = -151;
constexpr int ERR_NETOPEN_FAILED = -152;
constexpr int ERR_SOCKET_FAILED = -153;
constexpr int ERR_FCNTL_FAILED = -154;
constexpr int ERR_AUTHENTICATION = -155;
constexpr int ERR_SCHEDULER_SHMEM_BAD = -156;
constexpr int ERR_ASYNC_SELECT_FAILED = -157;
constexpr int ERR_BAD_RESULT_STATE = -158;
constexpr int ERR_DB_CANT_INIT = -159;
constexpr int ERR_REDUNDANT_STATE_ENTRIES = -160;
constexpr int ERR_NOT_FOUND = -161;
constexpr int ERR_NO_EXIT_STATUS = -162;
constexpr int ERR_FILE_MISSING = -163;
constexpr int ERR_KILL_FAILED = -164;
constexpr int ERR_SEMGET_FAILED = -165;
constexpr int ERR_SEMCTL_FAILED = -166;
constexpr int ERR_SEMOP_FAILED = -167;
constexpr int ERR_FTOK_FAILED = -168;
constexpr int ERR_SOCKS_UNKNOWN_ERROR = -169;
constexpr int ERR_SOCKS_REQUEST_FAILED = -170;
constexpr int ERR_SOCKS_BAD_USER_PASSWORD = -171;
constexpr int ERR_SOCKS_UNKNOWN_SERVER_VERSION = -172;
constexpr int ERR_SOCKS_UNSUPPORTED = -173;
constexpr int ERR_SOCKS_CANT_REACH_HOST = -174;
constexpr int ERR_SOCKS_CONNECTION_REFUSED = -175;
constexpr int ERR_TIMER_INIT = -176;
constexpr int ERR_INVALID_PARAM = -178;
constexpr int ERR_SIGNAL_OP = -179;
constexpr int ERR_BIND_FAILED = -180;
constexpr int ERR_LISTEN_FAILED = -181;
constexpr int ERR_TIMEOUT = -182;
constexpr int ERR_PROJECT_DOWN = -183;
constexpr int ERR_HTTP_TRANSIENT = -184;
constexpr int ERR_RESULT_START_FAILED = -185;
constexpr int ERR_RESULT_DOWNLOAD_FAILED = -186;
constexpr int ERR_RESULT_UPLOAD_FAILED = -187;
constexpr int ERR_INVALID_URL = -189;
constexpr int ERR_BAD_MAJOR_VERSION = -190;
constexpr int ERR_NO_OPTION = -191;
constexpr int ERR_MKDIR_FAILED = -192;
constexpr int ERR_INVALID_EVENT = -193;
constexpr int ERR_ALREADY_RUNNING = -194;
constexpr int ERR_NO_APP_VERSION = -195;
constexpr int ERR_ALREADY_DID_WORKUNIT = -196;
constexpr int ERR_RESULT_ABORTED_VIA_GUI = -197;
constexpr int ERR_INSUFFICIENT_RESOURCES = -198;
constexpr int ERR_RETRY = -199;
constexpr int ERR_WRONG_SIZE = -200;
constexpr int ERR_USER_PERMISSION = -201;
constexpr int ERR_SHMEM_NAME_UNAVAILABLE = -202;
constexpr int ERR_NO_NETWORK_CONNECTION = -203;
constexpr int ERR_IN_PROGRESS = -204;
constexpr int ERR_BAD_EMAIL_ADDRESS = -205;
constexpr int ERR_BAD_PASSWORD = -206;
constexpr int ERR_ACCOUNT_CREATION_DISABLED = -208;
constexpr int ERR_MASTER_PAGE_START_FAILED = -209;
constexpr int ERR_MASTER_PAGE_DOWNLOAD_FAILED = -210;
constexpr int ERR_MASTER_PAGE_PARSE_FAILED = -211;
constexpr int ERR_INVALID_ACCOUNT_KEY = -212;
constexpr int ERR_ACCOUNT_FILE_WRITE_FAILED = -213;
constexpr int ERR_FFLUSH_FAILED = -216;
constexpr int ERR_FSYNC_FAILED = -217;
constexpr int ERR_TRUNCATE_FAILED = -218;
constexpr int ERR_GETGRNAM_FAILED = -222;
constexpr int ERR_CHOWN_FAILED = -223;
constexpr int ERR_HTTP_PERMANENT = -224;
constexpr int ERR_BAD_FILENAME = -225;
constexpr int ERR_TOO_MANY_EXITS = -226;
constexpr int ERR_RMDIR_FAILED = -227;
constexpr int ERR_SYMLINK_FAILED = -229;
constexpr int ERR_DB_CONNECTION_LOST = -230;
constexpr int ERR_ENCRYPTION = -231;
constexpr int ERR_ABORTED_ON_EXIT = -232;
constexpr int ERR_PROC_PARSE = -235;
constexpr int ERR_PIPE_FAILED = -237;
constexpr int ERR_HTTPS_NEEDED = -238;

// The program's own codes, outside the published range (whose gaps stay without text): a
// hypervisor tool that did not answer within its deadline (ERR_TIMEOUT stays for the waits of
// run control, such as a VM process id that never shows), and one stopped because the client
// asked the job to quit or abort, or went away, while it ran.
constexpr int ERR_TOOL_TIMEOUT = -1100;
constexpr int ERR_TOOL_STOPPED = -1101;

// HTTP status numbers that share the table.
constexpr int HTTP_STATUS_NOT_FOUND = 404;
constexpr int HTTP_STATUS_PROXY_AUTH_FAILURE = 407;
constexpr int HTTP_STATUS_RANGE_REQUEST_ERROR = 416;
constexpr int HTTP_STATUS_INTERNAL_SERVER_ERROR = 500;
constexpr int HTTP_STATUS_NOT_IMPLEMENTED = 501;
constexpr int HTTP_STATUS_BAD_GATEWAY = 502;
constexpr int HTTP_STATUS_SERVICE_UNAVAILABLE = 503;
constexpr int HTTP_STATUS_GATEWAY_TIMEOUT = 504;

// The fixed text of a code in the table; for any other code "Error <code>", written into a
// per-thread buffer that stays valid until this thread asks again for an unknown code.
// Never null; the caller must not free or change the text.
const char* error_text(int code);
