// The output folder of a run: the files a run leaves there (recordings, traces, figures) appear
// together or not at all. They are written into a fresh private folder inside the output folder,
// each created new (never an existing file, never through a link), and moved to their final
// names only once every one of them is complete; a run that fails, or is ended by a signal,
// leaves the output folder as it found it.
#pragma once

#include <string>
#include <vector>

namespace anc::room {

// Makes the folder, and any missing parents. Returns an empty string, or one line naming the
// folder and saying why it cannot be used ("exists and is not a folder", "cannot be created
// (...)").
std::string make_output_dir(const std::string& dir);

struct OutputFolder {
    std::string dir;                // where the files go
    std::string stage;              // the private folder they are written in; empty when none
    std::vector<std::string> names; // the files made in stage so far

    // Makes the folder (make_output_dir) and a private folder in it. With remove_on_signals,
    // the private folder is removed also when SIGINT, SIGQUIT, SIGTERM or SIGHUP ends the
    // process, from the moment it exists: the handlers in place before are run first (or the
    // default action taken). One such folder at a time; discard() and commit() end it.
    // Returns an empty string or one line saying why files cannot be written there.
    std::string begin(const std::string& output_dir, bool remove_on_signals = false);
    // Creates the file `name` in the private folder for writing. Returns its descriptor, or -1
    // with the reason in error.
    int create(const std::string& name, std::string& error);
    // Where the file `name` is until commit().
    std::string staged(const std::string& name) const;
    // The file's final name, which messages give: the private folder is gone once a run ends.
    std::string shown(const std::string& name) const { return dir + "/" + name; }
    // Writes a whole file. Returns an empty string or one line saying what failed.
    std::string write(const std::string& name, const std::string& bytes);
    // Moves every file made to its final name in the folder, replacing what was there: all of
    // them, or (after a failure) none, with the earlier files put back. The private folder is
    // removed either way. Runs that commit into one folder at once do so one after the other.
    std::string commit();
    // Removes the private folder and every file in it; the output folder keeps what it had.
    void discard();
    OutputFolder() = default;
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;
    ~OutputFolder() { discard(); }
};

} // namespace anc::room
