#pragma once
// What the server's tasks share: the handler, the count of live listener
// tasks with their outcome, and the means of stopping tasks. Tasks hold it
// by shared pointer, so it outlives the `Server` object that made it.

#include <atomic>
#include <cstdint>
#include <limits>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "tarndns/core/log_rate.hpp"
#include "tarndns/core/watch.hpp"
#include "tarndns/server/server.hpp"

namespace tarndns::server {

struct Server::State {
  State(asio::any_io_executor ex, std::shared_ptr<RequestHandler> h)
      : executor(std::move(ex)), handler(std::move(h)) {}

  asio::any_io_executor executor;
  std::shared_ptr<RequestHandler> handler;

  // Registers a task's stopper; returns its key. When the server is
  // already stopped, the stopper runs at once.
  std::uint64_t add_stopper(std::function<void()> stopper);
  void remove_stopper(std::uint64_t key);

  void listener_started();
  // `error`: the task failed; `abnormal`: it ended by an exception.
  void listener_ended(std::optional<std::string> error, bool abnormal);
  ServerResult result();
  void stop();

  core::Watch<bool> finished{true};

  // WARN lines that peers can provoke at will: at most one per second per
  // kind, each carrying how many were held back.
  core::LogRateLimit unreadable_udp;
  core::LogRateLimit unreadable_tcp;
  core::LogRateLimit accept_failed;
  core::LogRateLimit tcp_clients_full;

  // The workers that read each UDP socket and take TCP connections in
  // turn; empty: everything runs on `executor`. Set before the first
  // socket is registered, then only read.
  std::vector<asio::any_io_executor> workers;
  std::atomic<std::size_t> next_worker{0};
  // Where the next TCP connection is served.
  asio::any_io_executor connection_executor() {
    if (workers.empty()) return executor;
    return workers[next_worker.fetch_add(1, std::memory_order_relaxed) % workers.size()];
  }

  // Open TCP connections, and how many may be open at once.
  std::atomic<std::size_t> tcp_clients{0};
  std::atomic<std::size_t> tcp_client_limit{std::numeric_limits<std::size_t>::max()};

 private:
  std::mutex mutex_;
  std::size_t active_ = 0;
  std::optional<std::string> error_;
  bool abnormal_ = false;
  bool stopped_ = false;
  std::uint64_t next_key_ = 0;
  std::unordered_map<std::uint64_t, std::function<void()>> stoppers_;
};

}  // namespace tarndns::server
