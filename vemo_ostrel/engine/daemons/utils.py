"""The work behind the local service's request handlers.

The scanner, the recommenders and NumPy are imported by the functions that use them: the service
imports this module at its start and answers a ping without them.
"""
from __future__ import annotations

import contextlib
import functools
import json
import linecache
import logging
import math
import os
import sys
import sysconfig
import tokenize
import uuid
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterator, List, Optional, Protocol, Type, Union

if TYPE_CHECKING:
    from vemo_ostrel.engine.implementations.test_recommenders import RecommenderRepository
    from vemo_ostrel.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult
    from vemo_ostrel.engine.interfaces.test_recommenders.base_test_recommender import BaseTestRecommender


def _code_line(state) -> str:
    # States the model hooks make for an argument (model.fit(df[cols], y)) have no statement of their
    # own; they keep their line and their tests instead of failing the scan's whole list.
    statement = state.node.as_string() if state.node is not None else ""
    return "Line " + str(state.line_no) + ": " + statement


def generate_recommendations(
    recommender_repository: RecommenderRepository, scan_results: AbstractCodeScannerResult
) -> List[Dict[str, Any]]:
    """One record per recommended test of every candidate state, sorted by rank (ties keep the
    candidate-state order, then the repository's order)."""
    records = []
    for state in scan_results.candidate_test_states:
        for test in recommender_repository.recommend(state):
            records.append(
                {
                    "vemo_api": "vemo." + test.alias,
                    "description": test.description,
                    "code_line": _code_line(state),
                    "line_no": state.line_no,
                    "test_id": test.alias + "__" + str(uuid.uuid4()),
                    "content": test.to_dict(),
                    "rank": test.get_test_rank(scan_results),
                }
            )
    return sorted(records, key=lambda record: record["rank"])


def get_all_recommenders() -> List[Type[BaseTestRecommender]]:
    """The recommender classes the service's repository is built from, in export order."""
    import vemo_ostrel.engine.implementations.test_recommenders as test_recommenders

    return [
        getattr(test_recommenders, name) for name in test_recommenders.__all__ if name != "RecommenderRepository"
    ]



logger = logging.getLogger(__name__)

StrPath = Union[str, "os.PathLike[str]"]
_JSONType = Any

NOT_AVAILABLE = "not available in this version"


class SendJsonProtocol(Protocol):
    """Protocol for objects that can send JSON-serializable dictionaries."""

    def send_json(self, obj: Any, flags: int = 0, **kwargs: Any) -> None:
        """Send a dictionary as a JSON payload."""


class ReceiveJsonProtocol(Protocol):
    """Protocol for objects that can receive JSON objects"""

    def recv_json(self, flags: int = 0, **kwargs: Any) -> _JSONType:
        """Receive JSON"""


class FeatureNotAvailableError(RuntimeError):
    """A service feature whose back-end this version does not have."""


# -- the service context -----------------------------------------------------------------------


def default_code_scanner_factory(telemetry):
    from vemo_ostrel.engine.implementations.scanner.helpers import installed_files

    # the installation's files are listed without the GIL while the scanner's modules import
    installed_files.list_in_background(frozenset(installed_files.installation_folders()))
    from vemo_ostrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

    return DebuggerCodeScanner(telemetry=telemetry)


def default_test_recommender_repo_factory():
    from vemo_ostrel.engine.implementations.test_recommenders import RecommenderRepository
    from vemo_ostrel.engine.test_pool.config_test_pool import ConfigTestPool

    recommenders = get_all_recommenders()
    return RecommenderRepository(recommenders=recommenders, test_pool_config=ConfigTestPool())


def default_rca_recommender_repo_factory():
    from vemo_ostrel.engine.implementations.rca import VemoRCARecommender

    try:
        return VemoRCARecommender()
    except ModuleNotFoundError as error:
        # without the root-cause configuration pool, tests still run: they just get no recommendation
        if error.name is None or not error.name.startswith("vemo_ostrel.engine.rca"):
            raise
        return None


def code_fix_agent():
    """The process-wide code-fix agent, or None when the LLM is off or no provider key is set."""
    from vemo_ostrel.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider

    return PydanticCodeFixAgentProvider.get_instance()


def _import_ahead(source: str, folders: tuple) -> None:
    from vemo_ostrel.engine.implementations.scanner.helpers.leading_imports import import_ahead

    import_ahead(source, folders)


def infer_script_in_background(request: Dict[str, Any]) -> None:
    """Start the inference of a scan request's script in the inference worker, from the text and folder
    the scan itself will take; anything amiss is left for the scan to meet and report. While the scan
    waits for that answer, it imports the libraries the script's leading imports name."""
    file_path = get_value_from_json(request, "path", "file")
    workspace = get_value_from_json(request, "path", "workspace")
    if not isinstance(file_path, str):
        return
    if not isinstance(workspace, str):
        workspace = str(Path.cwd())
    try:
        from vemo_ostrel.engine.implementations.scanner.helpers import inference_worker
        from vemo_ostrel.engine.implementations.scanner.helpers.script_text import scan_source

        with chdir_project_workspace(file_path, workspace):
            source = scan_source(get_file_source(file_path))
            # the scan's own user folders: their modules are never imported ahead
            inference_worker.start(source, functools.partial(_import_ahead, source, _scan_folders(file_path)))
    except Exception:
        logger.debug("The script's inference was not started ahead of the scan", exc_info=True)


class DaemonContext:
    """Bag of objects common to most daemon request handler calls"""

    def __init__(
        self,
        publisher: SendJsonProtocol,
        telemetry,
        code_scanner_factory: Callable = default_code_scanner_factory,
        test_recommender_factory: Callable = default_test_recommender_repo_factory,
        rca_recommender_factory: Callable = default_rca_recommender_repo_factory,
    ) -> None:
        self.publisher = publisher
        self.telemetry = telemetry
        self._code_scanner = None
        self._scan_results: Dict[str, AbstractCodeScannerResult] = {}
        self._test_results: Dict[str, dict] = {}
        self._recommender_repository = None
        self._rca_recommender = None
        self._code_scanner_factory = code_scanner_factory
        self._test_recommender_factory = test_recommender_factory
        self._rca_factory = rca_recommender_factory
        self._callbacks: List[Callable[["DaemonContext"], None]] = []

    @property
    def code_scanner(self):
        if self._code_scanner is None:
            self._code_scanner = self._code_scanner_factory(self.telemetry)
        return self._code_scanner

    def code_scanner_for_scan(self, request: Dict[str, Any]):
        """The scanner, for a scan request. The service's own scanner has the request's script's
        locals inferred in its inference worker, which on the first scan runs while the scanner's
        libraries import."""
        if self._code_scanner_factory is default_code_scanner_factory:
            infer_script_in_background(request)
        return self.code_scanner

    @property
    def scan_results(self) -> Dict[str, AbstractCodeScannerResult]:
        return self._scan_results

    @property
    def test_results(self) -> Dict[str, dict]:
        return self._test_results

    @property
    def recommender_repository(self):
        if self._recommender_repository is None:
            self._recommender_repository = self._test_recommender_factory()
        return self._recommender_repository

    @property
    def rca_recommender(self):
        if self._rca_recommender is None:
            self._rca_recommender = self._rca_factory()
        return self._rca_recommender

    @property
    def llm_agent(self):
        return code_fix_agent()

    def add_polling_callback(self, callback: Callable[["DaemonContext"], None]) -> None:
        self._callbacks.append(callback)

    def remove_polling_callback(self, callback: Callable[["DaemonContext"], None]) -> None:
        if callback in self._callbacks:
            self._callbacks.remove(callback)

    def run_polling_callbacks(self) -> None:
        if not self._callbacks:
            return
        for callback in list(self._callbacks):
            callback(self)


# -- replies and standard output ---------------------------------------------------------------


def strict_json_value(value: Any) -> Any:
    """`value` with NaN and infinities as null and NumPy scalars as plain values: strict JSON."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {key: strict_json_value(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [strict_json_value(item) for item in value]
    numpy = sys.modules.get("numpy")  # a NumPy scalar exists only once NumPy is imported
    if numpy is not None and isinstance(value, numpy.generic):
        return strict_json_value(value.item())
    return value


def failure_text(error: BaseException) -> str:
    """The text a failure reply carries: the error's message, else its representation."""
    return str(error) or repr(error)


def error_message(error: BaseException) -> str:
    """An error's own `message` text when it has one (the model libraries' errors do), else its text."""
    message = getattr(error, "message", None)
    return message if isinstance(message, str) else str(error)


def publish_json(adict: Dict[str, Any], publisher: SendJsonProtocol) -> None:
    """Publish a dictionary as a JSON message using a ZeroMQ socket."""
    publisher.send_json(strict_json_value(adict))


def publish_pong_message(publisher: SendJsonProtocol) -> None:
    publish_json({"type": "pong", "result": None}, publisher)


def publish_logs(query_args: Dict[str, Any], publisher: SendJsonProtocol) -> None:
    """Publish the stored test logs that match `query_args` (every one of them, oldest first)."""
    from vemo_ostrel.engine.implementations.db.storage_test_logs import SQLiteStorageTestLogs

    try:
        if not isinstance(query_args, dict):
            raise TypeError("query_args must be an object of filters")
        rows = SQLiteStorageTestLogs().get(**query_args)
        reply = {"type": "test_logs", "result": [row.to_json() for row in rows]}
    except Exception as error:
        # a bad filter or an unreadable store is this request's failure, never the service's
        output("Exception: " + str(error))
        reply = {"type": "test_logs", "result": [], "error": str(error) or repr(error)}
    publish_json(reply, publisher)


# -- test and root-cause runs ------------------------------------------------------------------

_FORCED_VERSION = {"version": "2.0.0"}


def check_current_ids(scan_results, parameters: Any) -> None:
    """Refuse a test whose state ids are not in this scan result: ids of an earlier scan of the
    file name objects that no longer exist, and a new scan gives the current ones."""
    from vemo_ostrel.engine.implementations.runners.vemo_test_runner import OBJECT_ID_PARAMETERS

    if not isinstance(parameters, dict):
        return
    for name in OBJECT_ID_PARAMETERS:
        object_id = parameters.get(name)
        if object_id is None or object_id == 0 or isinstance(object_id, bool):
            continue
        try:
            known = scan_results.get_state_by_object_id(object_id) is not None
        except (TypeError, ValueError, OverflowError):
            known = False
        if not known:
            raise ValueError(
                f"The test's {name} id {object_id} is not in the latest scan of this file: "
                "the ids are stale, scan the file again for current ones"
            )


def run_test(scan_results, rca_recommender, line_number, test_config: Dict[str, Any], telemetry) -> Dict[str, Any]:
    """Run one test configuration on a scan result; the test result as a plain mapping."""
    from vemo_ostrel.engine.entities.test_config.entity_test import EntityTest
    from vemo_ostrel.engine.implementations.db.storage_test_logs import SQLiteStorageTestLogs
    from vemo_ostrel.engine.implementations.runners import VemoV1ContextAwareRunner

    test_config.update(_FORCED_VERSION)
    test = EntityTest.model_validate(test_config)
    check_current_ids(scan_results, test.parameters)
    storage = SQLiteStorageTestLogs()
    runner = VemoV1ContextAwareRunner(code_scan_results=scan_results, rca_recommender=rca_recommender,
                                      telemetry=telemetry)  # fmt: skip
    result = runner.run(test_config=test, line_no=line_number, logs_storage=storage)
    return json.loads(result.to_json())


def run_rca(scan_results, test_config: Dict[str, Any], rca_config: Dict[str, Any]):
    """Walk the root-cause graph of `rca_config` from the context of a failed test."""
    from vemo_ostrel.engine.entities.rca_config.rca_config import RCAConfig, VemoTestContext
    from vemo_ostrel.engine.entities.test_config.entity_test import EntityTest
    from vemo_ostrel.engine.implementations.rca import VemoLineageRCARunner

    test_config.update(_FORCED_VERSION)
    config = RCAConfig.model_validate(rca_config)
    test = EntityTest.model_validate(test_config)
    check_current_ids(scan_results, test.parameters)
    context = VemoTestContext.from_test(test_config=test, scan_results=scan_results)
    return VemoLineageRCARunner.run(rca_config=config, test_context=context, code_scanner_result=scan_results)


def batch_components(scan_results, test_recommender_repository, test_runner, rca_repo, telemetry) -> tuple:
    """The repository and runner of a batch run: the given ones, else the service's defaults."""
    from vemo_ostrel.engine.implementations.runners import VemoV1ContextAwareRunner

    if test_recommender_repository is None:
        test_recommender_repository = default_test_recommender_repo_factory()
    if rca_repo is None:
        rca_repo = default_rca_recommender_repo_factory()
    if test_runner is None:
        test_runner = VemoV1ContextAwareRunner(code_scan_results=scan_results, rca_recommender=rca_repo,
                                               telemetry=telemetry)  # fmt: skip
    return test_recommender_repository, test_runner


def run_tests(scan_results, test_recommender_repository=None, test_runner=None, rca_repo=None, max_tests: int = 15,
              telemetry=None) -> List[Any]:  # fmt: skip
    """The older batch: one flat list over `candidate_test_states`; the first failure ends the call."""
    test_recommender_repository, test_runner = batch_components(
        scan_results, test_recommender_repository, test_runner, rca_repo, telemetry
    )
    return [
        test_runner.run(test)
        for state in scan_results.candidate_test_states
        for test in test_recommender_repository.recommend(state)[:max_tests]
    ]


def format_rca_results(rca_results) -> tuple:
    """The root-cause reply's "result" mapping (one entry per node and context) and the interpretation."""
    entries: Dict[str, Any] = {}
    for (node, context), test_result in rca_results.results.items():
        entries[node + " - " + str(context)] = json.loads(test_result.to_json())
    return {"result": entries}, rca_results.interpret()


def masked_key(value: str) -> str:
    return "*" * len(value) if len(value) <= 4 else "*" * (len(value) - 4) + value[-4:]


def publish_llm_info(publisher: SendJsonProtocol) -> None:
    """Publish LLM information as a JSON message through a publisher socket."""
    agent = code_fix_agent()
    if agent is None:
        reply = {"type": "llm_enabled", "llm_enabled": False, "llm_provider": False, "llm_key": False}
    else:
        provider = agent.get_provider_name()
        key = os.environ.get(provider.upper() + "_API_KEY")
        reply = {
            "type": "llm_enabled", "llm_enabled": True, "llm_provider": provider,
            "llm_key": False if key is None else masked_key(key),
        }  # fmt: skip
    publish_json(reply, publisher)


def output(text: str) -> None:
    """Write the given text to the standard output followed by a newline."""
    sys.stdout.write(text + "\n")


def get_value_from_json(payload: Dict[str, Any], section: str, key: str) -> Any:
    """Get the value specified by the key from a JSON payload (as a dictionary)."""
    if not isinstance(payload, dict) or section not in payload:
        return None
    inner = payload[section]
    if not isinstance(inner, dict):
        return None
    return inner.get(key)


# -- dashboard reports -------------------------------------------------------------------------


def log_error_to_dashboard(telemetry, error_msg: str, event_type: str, label: str) -> None:
    """Report a failure to the dashboard; an unreachable dashboard costs one log line, never the caller."""
    from vemo_ostrel.engine.client.http_client import send_error_to_dashboard

    record = {
        "userId": str(telemetry.user_id),
        "sessionId": str(telemetry.session_id),
        "errorMessage": error_msg,
        "eventType": event_type,
        "label": label,
    }

    def send() -> None:
        try:
            send_error_to_dashboard(error_data=record, session_key=telemetry.get_session_key())
        except Exception as error:
            logger.info(str(error))

    # Sent from the telemetry worker when there is one: a slow dashboard must not hold the loop.
    background = getattr(telemetry, "run_in_background", None)
    if background is not None:
        background(send)
    else:
        send()


def send_stored_telemetry_to_dashboard(telemetry) -> None:
    """Send the usage events earlier runs stored; delete them only once the dashboard took them all."""
    from vemo_ostrel.engine.client.http_client import send_user_telemetry_to_dashboard

    try:
        rows = telemetry.select_all()
        if not rows:
            return
        key = telemetry.get_session_key()
        metrics = [row.to_json() for row in rows]
        answer = send_user_telemetry_to_dashboard(metrics=metrics, session_key=key)
        telemetry.delete_all()
        logger.info(str(answer))
    except Exception as error:
        logger.info(str(error))


# -- the per-user environment file ---------------------------------------------------------------


def _user_data_dir() -> Path:
    from vemo_ostrel.engine.utils.installation import user_data_dir

    return user_data_dir()


def get_or_create_dotenv() -> StrPath:
    directory = _user_data_dir()
    try:
        directory.mkdir(parents=True, exist_ok=True)
        path = directory / ".env"
        if not path.exists():
            # it holds provider keys: readable by its owner only
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
            output(".env file created at " + str(path))
        return path
    except Exception as error:
        raise Exception(
            "Unable to create .env file automatically. Please try creating a .env file at location: " + str(directory)
        ) from error


def check_single_line(*texts: Any) -> None:
    """Refuse anything but single-line text: a line break would smuggle further settings into .env."""
    for text in texts:
        if not isinstance(text, str) or "\n" in text or "\r" in text or "\0" in text:
            raise ValueError("Settings are single-line text")


def write_dotenv_setting(name: str, value: str) -> None:
    """Set `name` in the per-user .env file (kept 0600); a name or value with a line break is refused."""
    import dotenv

    check_single_line(name, value)
    path = get_or_create_dotenv()
    dotenv.set_key(str(path), name, value)
    os.chmod(path, 0o600)


# -- source loading and workspace switching -------------------------------------------------------

SOURCE_SUFFIXES = (".py", ".ipynb")


def _is_notebook(path: str) -> bool:
    return path.lower().endswith(".ipynb")


def _cell_source(source: Any) -> str:
    if isinstance(source, str):  # the notebook format allows one string as well as a list of lines
        return source
    if not isinstance(source, list):
        raise ValueError("A code cell's source must be text or a list of lines")
    return "".join(source)


def get_file_source(path: str) -> str:
    """The text to scan: a Python file's source, or a notebook's code cells joined by newlines.

    A relative path is taken from the working directory (the workspace inside
    `chdir_project_workspace`), never searched for along the module search path. The file must
    exist and be a regular .py or .ipynb file.
    """
    if not isinstance(path, str):
        raise TypeError("The file path must be text")
    target = Path(path)
    if not target.suffix.lower() in SOURCE_SUFFIXES:
        raise ValueError(f"Not a Python file or notebook: {path}")
    if not target.is_file():
        raise FileNotFoundError(f"No such file: {path}")
    if _is_notebook(path):
        with open(target, encoding="utf-8") as handle:
            notebook = json.load(handle)
        return "\n".join(_cell_source(cell["source"]) for cell in notebook["cells"] if cell.get("cell_type") == "code")
    # the scanner reads traced files through the line cache: no stale lines of an edited file
    linecache.clearcache()
    with tokenize.open(target) as handle:  # honours a coding declaration; universal newlines
        text = handle.read()
    if text and not text.endswith("\n"):
        text += "\n"
    return text


def _within(path: Path, folder: Path) -> bool:
    return path.parts[: len(folder.parts)] == folder.parts


def _names_file_under(relative: Path, folder: Path) -> bool:
    return ".." not in relative.parts and (folder / relative).is_file()


@contextlib.contextmanager
def chdir_project_workspace(filename: Optional[str], workspace_folder: Optional[StrPath] = None) -> Iterator[None]:
    start = os.getcwd()
    chosen = None
    file_path = Path(os.path.normpath(filename)) if filename else None
    if workspace_folder and os.path.isdir(workspace_folder) and file_path is not None:
        folder = Path(os.path.normpath(str(workspace_folder)))
        if folder.is_absolute() == file_path.is_absolute() and _within(file_path, folder):
            chosen = str(workspace_folder)
        elif folder.is_absolute() and not file_path.is_absolute() and _names_file_under(file_path, folder):
            # the editor sends the file relative to its workspace, wherever the service was started
            chosen = str(workspace_folder)
    if chosen is None and filename:
        parent = os.path.dirname(filename) or "."
        if os.path.isdir(parent):
            chosen = parent
    if chosen is None:
        chosen = start
    os.chdir(chosen)
    sys.path.append(chosen)
    try:
        yield
    finally:
        os.chdir(start)
        # the entry appended above, the last one: the same folder already on the path (the service
        # started in the workspace) keeps its place, so the next scan resolves imports alike
        last = len(sys.path) - 1 - sys.path[::-1].index(chosen) if chosen in sys.path else None
        if last is not None:
            del sys.path[last]


@contextlib.contextmanager
def working_directory(path: StrPath) -> Iterator[None]:
    previous = os.getcwd()
    entry = str(path)
    os.chdir(path)
    sys.path.insert(0, entry)
    try:
        yield
    finally:
        os.chdir(previous)
        if sys.path and sys.path[0] == entry:
            sys.path.pop(0)


# Modules a scanned script imported from its own folders: dropped before the next scan, so that an
# edited helper module of the workspace is imported afresh.
_workspace_modules: set = set()
_INSTALLED_PATHS = tuple(
    os.path.realpath(p) for p in {sysconfig.get_path(name) for name in sysconfig.get_path_names()} if p
)


def _real_path(location: str, real_folders: dict) -> str:
    """`os.path.realpath(location)`, resolving each folder once for the modules of one scan."""
    folder, name = os.path.split(location)
    real_folder = real_folders.get(folder)
    if real_folder is None:
        real_folder = real_folders[folder] = os.path.realpath(folder)
    if not name or name in (os.curdir, os.pardir):
        return os.path.realpath(location)
    path = os.path.join(real_folder, name)
    return os.path.realpath(path) if os.path.islink(path) else path


def _is_user_module(module: Any, folders: tuple, real_folders: Optional[dict] = None) -> bool:
    location = getattr(module, "__file__", None)
    if not location:
        return False
    location = _real_path(location, {} if real_folders is None else real_folders)
    if location.startswith(_INSTALLED_PATHS):
        return False
    return any(location.startswith(folder + os.sep) for folder in folders)


def forget_workspace_modules() -> None:
    for name in list(_workspace_modules):
        sys.modules.pop(name, None)
    _workspace_modules.clear()


def _scan_folders(path: str) -> tuple:
    """A scan's own folders, here: the working folder and the script's."""
    return tuple({os.path.realpath(os.getcwd()), os.path.realpath(os.path.dirname(os.path.abspath(path)))})


def scan_file(code_scanner, path: str):
    source = get_file_source(path)
    forget_workspace_modules()
    before = set(sys.modules)
    folders = _scan_folders(path)
    try:
        return code_scanner.scan_code(code_str=source, scan_globals={"__file__": path})
    finally:
        real_folders: dict = {}
        for name in set(sys.modules) - before:
            if _is_user_module(sys.modules.get(name), folders, real_folders):
                _workspace_modules.add(name)
