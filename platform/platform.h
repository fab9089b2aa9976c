#pragma once

// Every call that differs between POSIX and Windows, for all three programs: sockets, what the
// companions take from the host beyond Asio, the process list, and files. posix.cpp and windows.cpp
// implement it, common.cpp the calls both spell alike; nothing else includes a platform
// header or reads a platform error. A call a platform lacks says so in that platform's file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rtusim::platform {

// Sockets, for net/'s TCP client and the companions' addresses.

// A socket of the platform, wide enough for a Windows SOCKET; no_socket means none.
using socket_handle = std::intptr_t;
inline constexpr socket_handle no_socket = -1;

// The socket layer's start (asking for version 1.1) and stop, where the platform has them.
void start_socket_layer();
void stop_socket_layer();

// An IPv4 address in network byte order; all ones (255.255.255.255) stands for none.
using ipv4_address = std::uint32_t;
inline constexpr ipv4_address no_address = 0xFFFFFFFF;

// The address a dotted text stands for, read as inet_addr reads it, or no_address.
ipv4_address dotted_address(const char* text);

// The first IPv4 address of a host name, or no_address.
ipv4_address resolve_host_name(const char* name);

// The address of a text in strict dotted decimal form (four numbers); false for any other text.
bool parse_dotted_quad(const char* text, ipv4_address& address);

// The address in dotted decimal form.
std::string address_text(ipv4_address address);

// A new IPv4 stream socket, or no_socket.
socket_handle open_tcp_socket();
void close_socket(socket_handle socket);
bool set_nonblocking(socket_handle socket, bool on);

enum class connect_start { connected, in_progress, failed };

connect_start start_connect(socket_handle socket, ipv4_address address, std::uint16_t port);

// Waits until a started connect is over, at most limit_ms (negative: without limit). True once
// the socket is connected; a refused attempt, which also ends the wait, gives false.
bool wait_connected(socket_handle socket, int limit_ms);

// Receive and send timeouts in milliseconds; 0 means none.
void set_receive_timeout(socket_handle socket, int timeout_ms);
void set_send_timeout(socket_handle socket, int timeout_ms);

enum class io_status {
  done,         // count bytes moved
  closed,       // the peer closed the link in order (receive only)
  no_data,      // the receive timeout passed, or a non-blocking socket had nothing to move
  interrupted,  // a signal came first; try again
  failed,       // error holds the platform's error number
};

struct io_result {
  io_status status = io_status::failed;
  std::size_t count = 0;
  int error = 0;
};

// One receive of up to size bytes.
io_result receive_some(socket_handle socket, void* buffer, std::size_t size);

// One send of up to length bytes. A link closed by the peer is a failure, never a signal.
io_result send_some(socket_handle socket, const void* data, std::size_t length);

// A non-blocking socket listening on address:port (port 0: one of the system's choosing).
socket_handle listen_tcp(ipv4_address address, std::uint16_t port, int backlog);

// One waiting connection as a non-blocking socket, with its peer's address and port, or no_socket.
socket_handle accept_tcp(socket_handle listener, ipv4_address& peer, std::uint16_t& peer_port);

// The port a socket is bound to, or -1.
int local_port(socket_handle socket);

// What rtupoll and rtufleet take from the host beyond Asio.

// Raises the limit of open files to the most the system allows. Returns the limit now in force,
// or -1 when there is none.
long raise_open_file_limit();

// Writes all the bytes to standard output, again after a signal or a partial write. Returns 0, or
// the platform's error number of the write that failed.
int write_to_standard_output(const char* data, std::size_t size);

// The C library's text for an error number of errno (a file's or a pipe's, not a Windows socket's).
std::string error_text(int error);

// Whether standard error goes to a terminal (where a status line may rewrite itself).
bool standard_error_is_terminal();

// A terminal on standard error then takes the escape sequences (ECMA-48) a status line rewrites
// itself with, as every POSIX terminal does; a Windows console takes them once switched to.
void allow_escape_sequences_on_standard_error();

// Stop signals (SIGINT, SIGTERM) are then left to the thread that waits for them: a thread started
// after block_stop_signals has them blocked, and allow_stop_signals opens the calling thread again.
void block_stop_signals();
void allow_stop_signals();

// A write to a closed pipe or socket fails with an error instead of ending the process.
void ignore_broken_pipes();

// The signal that asks for a snapshot of the figures (SIGUSR1); none where the platform has no
// such signal.
std::optional<int> snapshot_signal();

// The memory the system can give without swapping, in bytes (MemAvailable of /proc/meminfo);
// none where it is not known.
std::optional<std::uint64_t> available_memory();

// What the process has used so far, for the standard process_* figures; each none where the
// platform cannot tell.
struct process_usage {
  std::optional<double> cpu_seconds;              // user and system
  std::optional<std::uint64_t> resident_bytes;    // memory in use now
  std::optional<std::uint64_t> open_descriptors;  // files and sockets (Windows: handles)
  std::optional<double> start_time;               // seconds since 1970-01-01 UTC
};
process_usage process_usage_now();

// Set on a listening socket before its bind: it may take a port whose last connections still wait
// out their end (TIME_WAIT), so that a program started again at once listens again, while no
// other socket may listen on the port as long as this one does.
void reuse_address_alone(socket_handle socket);

// Lets other sockets (of this process or of others) listen on the same port, the system spreading
// the connections over them. False when the platform cannot.
bool allow_port_sharing(socket_handle socket);

// A socket bound to a local address with port 0 gets its port at the connect, for that server
// alone, rather than at the bind, for every server: one local address then holds a full range of
// ports towards each server. Where the platform cannot, the port is chosen at the bind.
void choose_port_at_connect(socket_handle socket);

// The range of local ports the system picks from for a connect (ip_local_port_range), lowest and
// highest; none where it is not known.
std::optional<std::pair<int, int>> local_port_range();

// Worker processes: a program that starts copies of itself and watches them.

// The path of this program's own file, to start it again; empty where it is not known.
std::string own_program_path();

// Starts the program at args[0] with the arguments after it and the environment entries
// ("NAME=value") beside this process's own. It runs in a process group of its own, so that a
// terminal's Ctrl-C reaches only this process, which passes it on; the system ends it should this
// process end first. Returns its process id, or -1 with the reason in why.
long start_worker(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                  std::string& why);

// Asks the worker to end, as SIGTERM does.
void ask_worker_to_stop(long process);

// How a worker ended, once it has.
struct worker_end {
  bool ended = false;
  bool by_signal = false;
  int code = 0;  // the exit status, or the number of the signal that ended it
};

// Whether the worker has ended, without waiting for it; once it has, how.
worker_end poll_worker(long process);

// "exit status 3" or "signal 9 (Killed)".
std::string worker_end_text(const worker_end& end);

// The process list, for the programs' secret options.

// Overwrites a secret given on the command line with 'x', of the same length: the argument
// (value points into the argument vector) and every occurrence of it in the copies of the command
// line that the system keeps beside the vector and shows other processes, so that the process
// list no longer shows it. The caller copies the value first.
void hide_secret_argument(char* value);

// Files: the standard streams, the companions' summaries and the files they are given.

// Opens the null device on each of standard input, output and error that is closed, so that no
// socket or file opened later takes its descriptor and gets what was meant for the console.
void open_closed_standard_streams();

// Makes the text the whole of the file at path such that a reader, and the disk after a crash,
// finds the old text or the new, never a part: the text goes to a new file in the same folder,
// flushed to the disk, which then takes the old one's place in one step. What is there and is
// not a regular file (a link, a device such as /dev/stdout, a pipe) is written in place. Returns
// 0, or the error number of the step that failed; the old file then stays as it was.
int replace_file(const std::string& path, std::string_view text);

// What a path names, as far as reading it goes.
enum class file_type { regular, directory, fifo, character_device, block_device, socket, other };

enum class file_status {
  done,         // text holds the whole file
  not_opened,   // error holds the error number of the open
  not_regular,  // type says what the path names instead
  too_large,    // the file holds more than max_bytes
  not_read,     // error holds the error number of the read that failed
};

struct file_result {
  file_status status = file_status::not_opened;
  file_type type = file_type::other;
  int error = 0;  // of errno, for error_text
};

// Reads the whole of a regular file of at most max_bytes into text. The open waits for nothing:
// a FIFO without a writer, a device or a directory is refused at once, never waited on or read
// without end.
file_result read_regular_file(const char* path, std::size_t max_bytes, std::string& text);

}  // namespace rtusim::platform
