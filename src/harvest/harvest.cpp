// The harvester: browser session, topic capture and downloads.
