// The agent core under a hostile host: blocked stderr, closed standard
// descriptors, loose directories, large control directories, forged log text.
