// What the person watching sees: a live one-line view on a terminal, plain lines otherwise.
#pragma once

#include <cstdio>
#include <string>

struct PROGRESS_STATE {
    int run = 0;                // 0 before the first start
    double fraction_done = -1;  // -1 = not reported yet
    double cpu_time = 0;
    double elapsed = 0;  // seconds since the session started
    std::string state;   // "running", "suspended", "restart in 3 s", ...
};

// "1:02:03" for 3723 s, "2:03" for 123 s.
std::string format_duration(double seconds);
// The live line: "run 2 | 45.3% | cpu 1:23 | elapsed 2:10 | running | last: suspend sent",
// cut to width characters (no cut when width is 0).
std::string format_progress_line(const PROGRESS_STATE& state, const std::string& last_event,
                                 size_t width);

class PROGRESS_VIEW {
  public:
    // live: redraw one line in place (only sensible on a terminal).
    PROGRESS_VIEW(FILE* out, bool live) : out_(out), live_(live) {}

    // An event line, stamped with the session time; it also becomes the "last" of the view.
    void event(double session_time, const std::string& text);
    // Redraws the live line when it changed; does nothing in plain mode.
    void update(const PROGRESS_STATE& state);
    // Clears the live line before the summary is printed.
    void close();
    bool live() const { return live_; }

  private:
    void clear_line();
    FILE* out_;
    bool live_;
    std::string last_event_;
    std::string drawn_;
    PROGRESS_STATE state_;
};
