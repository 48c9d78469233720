"""What each job has done so far, the plans the director made for them, and the cancels asked for."""

import threading


class JobTable:
    """Progress, plans and cancels by job id; every read or write holds the table's lock."""

    def __init__(self):
        self._lock = threading.Lock()
        self._progress = {}
        self._plans = {}
        self._cancelled = set()

    def set_progress(self, job_id, share, message):
        with self._lock:
            self._progress[job_id] = {"progress": round(share, 4), "message": message}

    def keep_plan(self, job_id, plan):
        """The first plan of a job is kept: a retry does not replace what the user saw."""
        with self._lock:
            self._plans.setdefault(job_id, plan)

    def progress_of(self, job_id):
        with self._lock:
            entry = self._progress.get(job_id)
            plan = self._plans.get(job_id) if isinstance(job_id, str) else None
        reply = dict(entry) if entry else {"progress": 0, "message": "waiting"}
        if plan is not None:
            reply["plan"] = plan
        return reply

    def cancel(self, job_id):
        with self._lock:
            self._cancelled.add(job_id)

    def forget_cancel(self, job_id):
        with self._lock:
            self._cancelled.discard(job_id)

    def is_cancelled(self, job_id):
        with self._lock:
            return job_id in self._cancelled


table = JobTable()
