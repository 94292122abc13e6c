// End-to-end cases of the update command: the real agent, run from a copy of
// its signed bundle in a private directory.
