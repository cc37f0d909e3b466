# --check --jobs N: the samples checked in N forked processes.

def checked_in_processes(check, entries, jobs):
    """check.sample()'s results for entries, in their order, from jobs
    forked processes, each taking every jobs-th entry.  A process that
    fails leaves its entries to be checked here, so the output never
    depends on it."""
    import marshal
    jobs = min(jobs, len(entries))
    workers = []
    for index in range(jobs):
        reader, writer = os.pipe()
        pid = os.fork()
        if pid == 0:
            # The child: results through the pipe, then out without the
            # interpreter's teardown, which would flush what the parent owns.
            status = 1
            try:
                os.close(reader)
                data = marshal.dumps([check.sample(entry)
                                      for entry in entries[index::jobs]])
                while data:
                    data = data[os.write(writer, data):]
                status = 0
            finally:
                os._exit(status)
        os.close(writer)
        workers.append((pid, reader))
    results = [None] * len(entries)
    for index, (pid, reader) in enumerate(workers):
        chunks = []
        while True:
            chunk = os.read(reader, 1 << 16)
            if not chunk:
                break
            chunks.append(chunk)
        os.close(reader)
        status = os.waitpid(pid, 0)[1]
        mine = entries[index::jobs]
        found = None
        if status == 0:
            try:
                found = marshal.loads(b''.join(chunks))
            except (EOFError, ValueError, TypeError):
                pass
        if not isinstance(found, list) or len(found) != len(mine):
            found = [check.sample(entry) for entry in mine]
        results[index::jobs] = found
    return results
