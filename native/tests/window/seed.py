"""A configuration and run history written as the program keeps them, for
the window tests and the start-up benchmark (standard library only)."""
import datetime
import json
import os


def utc_text(moment):
    return moment.strftime("%Y-%m-%dT%H:%M:%S.000000Z")


def job(job_id, name, source, destination):
    """A job with the program's defaults (no exclusions, versioning on)."""
    return {"id": job_id, "name": name, "source_path": source, "destination_path": destination,
            "versioning": {"enabled": True, "max_versions": 5}, "last_backup": None, "enabled": True,
            "auto_sync": False, "sync_delay_secs": 30, "last_backup_type": None, "last_auto_sync": None,
            "exclusion_patterns": [], "schedule": {"enabled": False, "scheduleType": "daily", "time": "02:00",
                                                   "days": [], "dayOfMonth": None},
            "last_scheduled_run": None, "cloud_destinations": [], "compression": False,
            "encryption_enabled": False, "encryption_password_hash": None, "verify_after_backup": False,
            "auto_backup_on_connect": False}


def record(of_job, record_id, started, status, copied, errors=0, copied_files=()):
    return {"id": record_id, "jobId": of_job["id"], "jobName": of_job["name"],
            "startedAt": utc_text(started), "completedAt": utc_text(started + datetime.timedelta(seconds=3)),
            "durationSecs": 3, "backupType": "manual", "status": status, "filesCopied": copied,
            "filesSkipped": 0, "errorsCount": errors, "errorMessages": [], "copiedFiles": list(copied_files),
            "sourcePath": of_job["source_path"], "destinationPath": of_job["destination_path"],
            "cloudFilesUploaded": 0, "bytesCopied": copied * 1024}


def library(root, jobs, records, ransomware_protection=True):
    """Writes config.json and history.json under `root`/config/FerroVane (the
    XDG_CONFIG_HOME of webdriver.private_env); answers history.json's size."""
    folder = os.path.join(root, "config", "FerroVane")
    os.makedirs(folder, exist_ok=True)
    config = {"version": 3, "jobs": jobs,
              "cloud_credentials": {"google_client_id": None, "google_client_secret": None},
              "desktop_notifications": True, "upload_speed_limit_kbps": None,
              "ransomware_protection": ransomware_protection}
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=1)
    history = os.path.join(folder, "history.json")
    with open(history, "w") as f:
        json.dump({"version": 1, "records": records}, f)
    return os.path.getsize(history)
