// The scripted keyboard: the key test and the key read answered from a queue that a test
// fills, with a hook called at every key test so the test can act between the block poll
// and the key poll of each pass (complete capture blocks, type keys). Fixed arrays only:
// nothing here allocates.
#pragma once

namespace anc::test::scripted {

// Called at the start of every key test with the number of key tests before it: the loop
// makes one key test per pass, so this is the pass number.
using PassHook = void (*)(int pass);

// Empties the queue and the log of reads, removes the hook.
void reset();
void set_hook(PassHook hook);

// Queues one key code (any int: the key read hands it on as it is).
void type(int code);
void type(const char* keys);

int key_tests();          // key tests made so far
int keys_waiting();       // typed and not yet read
int reads();              // key reads made so far
int read_pass(int index); // the pass in which read `index` was made

} // namespace anc::test::scripted
