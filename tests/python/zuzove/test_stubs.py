"""The type stubs describe every log and model class the module registers, with its methods."""

import ast
import os

import _vyx

NAMES = ["Rezaz", "RezazFile", "RezazTailIter", "AsyncRezazFile", "AsyncRezazTailIter", "RezazEvent", "WriteToken",
         "Task", "TasksAdapter", "TaskWatchIter", "AsyncTasksAdapter", "AsyncTaskWatchIter", "WorkflowAdapter",
         "WorkflowTaskState", "WorkflowStatusCounts", "ShardGroup", "JoinResult", "TriggerEngine", "TriggerAction",
         "Memory", "MemoriesAdapter", "MemoryWatchIter", "AsyncMemoriesAdapter", "AsyncMemoryWatchIter", "VyxDb"]


def test_every_class_and_method_has_a_stub():
    path = os.path.join(os.environ.get("VYX_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", ".."), "python", "vyx", "__init__.pyi")
    tree = ast.parse(open(path).read())
    stubs = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    for name in NAMES:
        assert name in stubs, name
        declared = {n.name for n in stubs[name].body if isinstance(n, ast.FunctionDef)} | {
            n.target.id for n in stubs[name].body if isinstance(n, ast.AnnAssign)}
        public = {m for m in dir(getattr(_vyx, name)) if not m.startswith("_")}
        assert public <= declared, (name, public - declared)
