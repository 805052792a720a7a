/*
 * Formats job progress and writes it to one output stream, as event lines that scroll and, in live
 * mode, one line redrawn in place beneath them. drawn_ holds the text now on the screen: update
 * compares with it to skip a needless redraw, and clear_line empties it so that the next update
 * draws again.
 */
#include "progress_view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>

std::string format_duration(double seconds) {
    // The negated comparison also catches NaN, which fails >= and would make the cast to long
    // undefined. 59.9 is cut to 59 and gives "0:59".
    if (!(seconds >= 0) || !std::isfinite(seconds))
        seconds = 0;
    long s = static_cast<long>(seconds);
    char buf[64];
    if (s >= 3600)
        snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    else
        snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

std::string format_progress_line(const PROGRESS_STATE& state, const std::string& last_event,
                                 size_t width) {
    char fraction[32];
    if (state.fraction_done < 0)
        snprintf(fraction, sizeof fraction, "--.-%%");
    else
        snprintf(fraction, sizeof fraction, "%.1f%%", state.fraction_done * 100);
    std::string line = "run " + std::to_string(state.run) + " | " + fraction + " | cpu " +
                       format_duration(state.cpu_time) + " | elapsed " +
                       format_duration(state.elapsed);
    if (!state.state.empty())
        line += " | " + state.state;
    if (!last_event.empty())
        line += " | last: " + last_event;
    if (width > 0 && line.size() > width)
        line = line.substr(0, width);
    return line;
}

void PROGRESS_VIEW::clear_line() {
    if (live_ && !drawn_.empty()) {
        fputs("\r\033[K", out_);
        drawn_.clear();
    }
}

void PROGRESS_VIEW::event(double session_time, const std::string& text) {
    last_event_ = text;
    clear_line();
    fprintf(out_, "[%8.1f] %s\n", session_time, text.c_str());
    // The event line took the place of the live line, so the last known state is drawn again below
    // it, now with this text as its last event.
    if (live_)
        update(state_);
    fflush(out_);
}

void PROGRESS_VIEW::update(const PROGRESS_STATE& state) {
    state_ = state;
    if (!live_)
        return;
    size_t width = 0;
    struct winsize ws;
    if (ioctl(fileno(out_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1)
        width = ws.ws_col - 1;  // never touch the last column, so the line does not wrap
    std::string line = format_progress_line(state, last_event_, width);
    if (line == drawn_)
        return;
    fprintf(out_, "\r\033[K%s", line.c_str());
    fflush(out_);
    drawn_ = line;
}

void PROGRESS_VIEW::close() {
    clear_line();
    fflush(out_);
}
