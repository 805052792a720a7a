// The job description most scenarios start from.
#pragma once

// Supplies the inner elements of a job description without the enclosing vbox_job element, so
// tests can append, erase or replace parts of it.
inline const char* basic_job() {
    return "<os_name>Linux26</os_name>\n"
           "<memory_size_mb>256</memory_size_mb>\n"
           "<enable_shared_directory/>\n"
           "<completion_trigger_file>completion</completion_trigger_file>\n"
           "<temporary_exit_trigger_file>temporary_exit</temporary_exit_trigger_file>\n"
           "<minimum_checkpoint_interval>60</minimum_checkpoint_interval>\n";
}
