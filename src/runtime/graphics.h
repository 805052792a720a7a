// "graphics_status.xml": progress and the client's requests for a separate
// graphics program that cannot read the shared block.
#pragma once

// Writes the file in the slot (to a temporary name, then renamed over the old
// one). Always 0; a file that cannot be written is skipped.
int quarn_write_graphics_status(double cpu_time, double elapsed_time, double fraction_done);
