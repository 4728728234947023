"""Drives the database server with pymongo: handshake and authentication, insert, find, count and aggregate.

Usage: pymongo_check.py PORT USER PASSWORD. Exits non-zero with a message on the first mismatch.
"""
import datetime
import sys

import pymongo
from bson.int64 import Int64
from pymongo.errors import BulkWriteError, OperationFailure

port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]


def client(mechanism, pwd=password):
    uri = "mongodb://%s:%s@127.0.0.1:%d/zsxq?authSource=zsxq&directConnection=true&authMechanism=%s" % (
        user, pwd, port, mechanism)
    return pymongo.MongoClient(uri, serverSelectionTimeoutMS=5000)


def check(cond, what):
    if not cond:
        sys.exit("pymongo check failed: " + what)


for mechanism in ("SCRAM-SHA-256", "SCRAM-SHA-1"):
    check(client(mechanism).zsxq.command("ping")["ok"] == 1.0, mechanism + " login")
    try:
        client(mechanism, "wrong-password").zsxq.command("ping")
        check(False, mechanism + " accepted a wrong password")
    except OperationFailure as e:
        check(e.code == 18, "wrong password gives code 18, got %s" % e.code)

db = client("SCRAM-SHA-256").zsxq
talk = db.talk
talk.create_index("topic_id", unique=True)
talk.create_index("create_time")
base = datetime.datetime(2021, 3, 1)
docs = [{"topic_id": Int64(4000000000 + i), "group": {"group_id": Int64(i % 2)},
         "talk": {"text": "第%d条 Keyword 内容" % i if i % 3 == 0 else "其他内容 %d" % i},
         "create_time": base + datetime.timedelta(hours=i), "columns": [{"name": "c%d" % (i % 2)}]}
        for i in range(30)]
talk.insert_many(docs)
try:
    talk.insert_many([{"topic_id": Int64(4000000000)}, {"topic_id": Int64(5000000000)}], ordered=False)
    check(False, "duplicate insert accepted")
except BulkWriteError as e:
    errors = e.details["writeErrors"]
    check(len(errors) == 1 and errors[0]["code"] == 11000 and errors[0]["index"] == 0, "duplicate key details")
    check(e.details["nInserted"] == 1, "unordered insert goes on after a duplicate")

page = list(talk.find({"group.group_id": 1}).sort("create_time", pymongo.DESCENDING).limit(3))
check([d["topic_id"] for d in page] == [4000000029, 4000000027, 4000000025], "sorted first page")
check(isinstance(page[0]["create_time"], datetime.datetime), "dates come back as dates")
check(talk.find_one({"topic_id": 4000000003})["talk"]["text"].startswith("第3条"), "find_one")
check(talk.count_documents({"talk.text": {"$regex": ".*keyword.*", "$options": "is"}}) == 10, "regex count")
check(talk.count_documents({}, skip=5, limit=10) == 10, "count with skip and limit")
check(talk.estimated_document_count() == 31, "estimated count")
grouped = list(talk.aggregate([
    {"$match": {"group.group_id": 0}}, {"$unwind": "$columns"},
    {"$group": {"_id": "$group.group_id", "column_names": {"$addToSet": "$columns.name"}}},
    {"$project": {"_id": 0, "group_id": "$_id", "column_names": 1}}]))
check(grouped == [{"column_names": ["c0"], "group_id": 0}], "aggregate: %r" % grouped)
result = db.setting.replace_one({"key": "k"}, {"key": "k", "value": 1}, upsert=True)
check(result.upserted_id is not None, "replace_one upsert")
check(db.setting.update_one({"key": "k"}, {"$set": {"value": 2}}).modified_count == 1, "update_one")
check(db.setting.delete_one({"key": "k"}).deleted_count == 1, "delete_one")
print("pymongo checks passed")
